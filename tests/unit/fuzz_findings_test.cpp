// What the fuzz targets found, replayed: each case is the input (or the
// smallest form of it) that once ended the door or broke a rule.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/oneliners.h"
#include "app/startup.h"
#include "console/status_line.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/failure.h"
#include "support/format.h"
#include "terminal/key_input.h"
#include "terminal/local_screen.h"
#include "terminal/macros.h"
#include "screens_fixture.h"
#include "terminal/output.h"
#include "test_support.h"

namespace {

using namespace lifecycle;
using namespace support;

// An MBF double of a whole number below 2^40 (bytes 0 and 1 unused).
support::MbfDouble mbf_of(int64_t value) {
    support::MbfDouble out{};
    if (value == 0) return out;
    const uint64_t magnitude = static_cast<uint64_t>(value < 0 ? -value : value);
    int top = 63;
    while (!(magnitude >> top & 1)) --top;
    const uint64_t fraction = (magnitude << (39 - top)) & ((uint64_t{1} << 39) - 1);
    for (int i = 0; i < 5; ++i) out[2 + i] = static_cast<uint8_t>(fraction >> (8 * i));
    if (value < 0) out[6] |= 0x80;
    out[7] = static_cast<uint8_t>(129 + top);
    return out;
}

void set_mbf(Field f, const support::MbfDouble& v) {
    for (std::size_t i = 0; i < 8; ++i) user_record.bytes[f.offset + i] = v[i];
}

class FuzzFindings : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TAVLORIN_HEADLESS", "1", 1);
        platform::use_fake_clock({1994, 3, 7, 21, 15, 0, 0});
        app::start_sequence({"NONE", "C:\\PCB"});
        support::run.program_title = "Tavlorin";
        caller.caller_name = "JOHN DOE";
        caller.effective_security = 20;
        set_text(user_record.bytes, users::last_date_on, "940301");
    }
    void TearDown() override { platform::use_real_clock(); }
    static std::string expand(std::string text) {
        terminal::expand_macros(text);
        return text;
    }
};

// fuzz_records: a USERS record whose byte counters lie past 2^31 (a caller
// with more than 2 GiB downloaded) ended the door with run-time failure 207
// as soon as a macro or the status line showed them.
TEST_F(FuzzFindings, ByteCountersPastTwoGigabytesShowInsteadOfEndingTheDoor) {
    const int64_t three_gib = int64_t{3} << 30;
    set_mbf(users::download_bytes, mbf_of(three_gib));
    set_mbf(users::upload_bytes, mbf_of(int64_t{1} << 32));  // 4 GiB
    set_mbf(users::daily_bytes, mbf_of(three_gib));
    set_i16(pcb_sys.bytes, pcbsys::byte_limit, 1000);
    EXPECT_EQ(expand("@DLBYTES@|@UPBYTES@|@DAYBYTES@|@BYTESLEFT@"), "3,145,728k|4,194,304k|3,145,728k|0k");

    // Past 32 bits of kilobytes the figure is 0; a huge negative count leaves the most.
    support::MbfDouble huge = mbf_of(int64_t{1} << 39);
    huge[7] = 0xFF;  // about 2^126
    set_mbf(users::download_bytes, huge);
    huge[6] |= 0x80;
    set_mbf(users::daily_bytes, huge);
    EXPECT_EQ(expand("@DLBYTES@ @BYTESLEFT@"), "0k 65,535k");

    set_mbf(users::download_bytes, mbf_of(three_gib));
    EXPECT_NO_THROW(console::draw_status_line(0));
    EXPECT_NE(terminal::screen_row_text(terminal::caller_rows + 2).find("Dn=0/3145728k"), std::string::npos)
        << terminal::screen_row_text(terminal::caller_rows + 2);
}

int open_descriptors() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) ++n;
    if (dir != nullptr) closedir(dir);
    return n;
}

// fuzz_records: a caller's record number beyond the USERS file (or a record
// cut short) took the fatal path with the USERS file still open; every such
// input left one more descriptor behind until none were left.
TEST_F(FuzzFindings, RecordBeyondTheUsersFileClosesTheFileOnTheFatalPath) {
    test_support::ScratchDir dir(true);
    platform::end_program_throws(true);
    test_support::write_file("USERS", std::string(kUserRecordSize + 100, 'u'));
    pcb_dat.users_path = "USERS";
    const int before = open_descriptors();
    for (uint16_t record_no : {uint16_t{5}, uint16_t{2}}) {  // beyond the end; the cut-short record
        set_u16(pcb_sys.bytes, pcbsys::user_record_no, record_no);
        EXPECT_THROW(read_user_record(), platform::ProgramEnd) << record_no;
        EXPECT_EQ(open_descriptors(), before) << record_no;
    }
    set_u16(pcb_sys.bytes, pcbsys::user_record_no, 5);
    EXPECT_THROW(write_user_record(), platform::ProgramEnd);
    EXPECT_EQ(open_descriptors(), before);
    set_u16(pcb_sys.bytes, pcbsys::user_record_no, 1);
    EXPECT_NO_THROW(read_user_record());
    EXPECT_EQ(open_descriptors(), before);
    platform::end_program_throws(false);
}

// fuzz_oneliners: a ^K at the wall aborted the output, and get_key then
// answered 11 at once for ever: the "Add" question spun without end, blind
// to the caller's keys, a hang-up and the keyboard time-out.
class FuzzFindingsWall : public screens_test::ScreenRun {
protected:
    static inline int passes = 0;
    static void each_pass() {
        // Nobody types: only the clock goes on, a minute a pass.
        if (++passes > 1000) support::run.dump_user = true;  // the spin: stop it
        platform::advance_fake_clock(61000);
    }
    void TearDown() override {
        terminal::set_wait_pass_hook(nullptr);
        ScreenRun::TearDown();
    }
};

TEST_F(FuzzFindingsWall, ControlKAtTheWallStillLetsTheQuestionTimeOut) {
    write("oneliners.dat", "L1\r\nL2\r\n");
    passes = 0;
    terminal::set_wait_pass_hook(each_pass);
    keys("\x0b");
    EXPECT_THROW(app::show_oneliner_wall(), platform::ProgramEnd);
    EXPECT_LT(passes, 10);
    EXPECT_NE(sent().find("Keyboard Time Expired!"), std::string::npos);
    EXPECT_EQ(file("oneliners.dat"), "L1\r\nL2\r\n");
}

}  // namespace
