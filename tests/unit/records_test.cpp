// The hand-over records: reading, validating, deriving and writing back.
#include <gtest/gtest.h>

#include <memory>

#include "test_support.h"
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/startup.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/failure.h"
#include "terminal/colours.h"
#include "terminal/local_screen.h"
#include "tests/support/file_faults.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace lifecycle;
using namespace support;

// A missing file gives an empty vector and no error, so a search for a message in it simply finds
// nothing.
Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Fills the whole width: short text is padded with blanks and longer text is cut, so the
// neighbouring fields keep their bytes.
void put_text(Bytes& b, Field f, std::string_view text) {
    for (uint16_t i = 0; i < f.width; ++i)
        b[f.offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : uint8_t{' '};
}

// Low byte first: 300 (0x012C) is stored as 2C 01.
void put_u16(Bytes& b, Field f, uint16_t v) {
    b[f.offset] = static_cast<uint8_t>(v & 0xFF);
    b[f.offset + 1] = static_cast<uint8_t>(v >> 8);
}

// Every byte distinct from its neighbours, so a shifted or skipped byte shows.
Bytes pattern(std::size_t size, uint8_t seed) {
    Bytes b(size);
    // The sum is cut to 8 bits, and as 7 is odd a value comes back only after 256 bytes.
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// A PCBOARD.SYS of a logged-in caller; every byte not set here is a pattern.
Bytes logged_in_sys(std::size_t size = kPcbSysSize) {
    Bytes b = pattern(size, 3);
    put_text(b, pcbsys::display_on, " 0");
    put_text(b, pcbsys::connect_text, "9600 ");
    // check_pcboard_sys accepts the caller on a usable record number and a name that starts with a
    // printable character. CallerNotLoggedInEndsTheProgram spoils one of the two in each row.
    put_u16(b, pcbsys::user_record_no, 1);
    put_text(b, pcbsys::user_name, "john doe");
    return b;
}

// Fixture that gives each test its own scratch directory, a fixed clock and reset globals. A test
// writes PCBOARD.SYS and, where needed, USERS, loads them with check_pcboard_sys and then
// read_user_record, which takes its record number from the first, and compares the globals or the
// files written back.
class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = std::make_unique<test_support::ScratchDir>(true);
        dir_ = scratch_->path;
        setenv("TAVLORIN_HEADLESS", "1", 1);
        platform::use_fake_clock({2026, 3, 15, 10, 30, 0, 0});
        // Fatal errors arrive as a platform::ProgramEnd exception instead of ending the test
        // program, so a test can catch them and go on to look at the files.
        platform::end_program_throws(true);
        app::install_hooks();
        support::failure_start();
        terminal::local_screen_start();
        records_start();
        system_files_start();
        // The run values are global and outlive a test. The file names have to be set after this
        // reset, which would wipe them.
        run = RunValues{};
        run.pcboard_sys_file = "PCBOARD.SYS";
        run.door_batch_file = "$DOOR.BAT";
        pcb_dat.users_path = "USERS";
    }
    void TearDown() override {
        // Faults, the throw switch and the clock setting outlive a test, and TearDown also runs
        // after a failed ASSERT, so a fault that a test had no chance to clear ends here.
        platform::clear_faults();
        platform::end_program_throws(false);
        platform::use_real_clock();
        scratch_.reset();
    }

    std::string dir_;
    std::unique_ptr<test_support::ScratchDir> scratch_;
};

TEST_F(RecordsTest, StartValuesAreABlankLocalRecord) {
    records_start();
    EXPECT_EQ(get_text(pcb_sys.bytes, pcbsys::display_on), "-1");
    EXPECT_EQ(get_text(pcb_sys.bytes, pcbsys::connect_text), "Local");
    EXPECT_EQ(get_text(pcb_sys.bytes, pcbsys::open_rate), "19200");
    EXPECT_EQ(get_text(pcb_sys.bytes, pcbsys::user_name), std::string(25, ' '));
    EXPECT_EQ(pcb_sys.bytes[kPcbSysSize - 1], ' ');
    for (uint8_t b : user_record.bytes) ASSERT_EQ(b, 0);
    EXPECT_TRUE(caller.local_connect);
}

TEST_F(RecordsTest, ValidCallerGivesDerivedValues) {
    Bytes sys = logged_in_sys();
    put_text(sys, pcbsys::connect_text, "2400e");
    put_text(sys, pcbsys::graphics, "Y");
    put_text(sys, pcbsys::first_name, "john");
    put_text(sys, pcbsys::language_ext, ".fr");
    write_bytes("PCBOARD.SYS", sys);
    // Starts from false so that true has to come from the "Y"; the second read below tests the way
    // back.
    terminal::graphics_on = false;

    check_pcboard_sys();

    EXPECT_EQ(pcb_sys.bytes_read, kPcbSysSize);
    EXPECT_FALSE(caller.local_connect);
    EXPECT_EQ(caller.connect_text, "2400E");
    EXPECT_TRUE(terminal::graphics_on);
    EXPECT_EQ(caller.first_name, "JOHN");  // the blank padding is not part of the text
    // The suffix keeps its padding blank, unlike first_name above.
    EXPECT_EQ(caller.language_suffix, ".FR ");
    EXPECT_EQ(caller.caller_name, "JOHN DOE");

    put_text(sys, pcbsys::connect_text, "Local");
    put_text(sys, pcbsys::graphics, "N");
    write_bytes("PCBOARD.SYS", sys);
    check_pcboard_sys();
    EXPECT_TRUE(caller.local_connect);
    EXPECT_EQ(caller.connect_text, "LOCAL");
    EXPECT_FALSE(terminal::graphics_on);
}

TEST_F(RecordsTest, CallerNotLoggedInEndsTheProgram) {
    struct Case {
        const char* what;
        uint8_t name_first;
        const char* record_no;  // two bytes, or nullptr for the number
        char mode;
        bool batch_deleted;
        const char* shown_number;
        uint16_t number = 5;
    };
    // The two number bytes are read low byte first even when they hold text: two blanks are 0x2020
    // = 8224, and "-1" is 0x312D = 12589. With mode letters '-', 'N' and 'R' the batch file is
    // deleted, with 'D' it stays.
    const Case cases[] = {
        {"blank name, valid number", ' ', nullptr, '-', true, "5"},
        {"control character name", 0x01, nullptr, 'N', true, "5"},
        {"zero byte name (short file)", 0x00, nullptr, 'R', true, "5"},
        {"no record", 'J', "  ", '-', true, "8,224"},
        {"invalid record", 'J', "-1", '-', true, "12,589"},
        {"record 0", 'J', nullptr, '-', true, "0", 0},
        {"other mode letter keeps the batch file", ' ', nullptr, 'D', false, "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes sys = logged_in_sys();
        // The rest of the name stays in place, which shows that the first byte alone is enough to
        // reject the caller.
        sys[pcbsys::user_name.offset] = c.name_first;
        if (c.record_no != nullptr)
            put_text(sys, pcbsys::user_record_no, c.record_no);
        else
            put_u16(sys, pcbsys::user_record_no, c.number);
        write_bytes("PCBOARD.SYS", sys);
        write_bytes("$DOOR.BAT", {'x'});
        // Removes the log of the row before, so a message found below belongs to this row.
        std::remove("$door.err");
        support::failure_start();  // each case is a fresh run of the fatal path
        run.mode_letter = c.mode;
        try {
            check_pcboard_sys();
            ADD_FAILURE() << "check_pcboard_sys returned";
        } catch (const platform::ProgramEnd& end) {
            EXPECT_EQ(end.code, 99);
        }
        EXPECT_EQ(access("$DOOR.BAT", F_OK) != 0, c.batch_deleted);
        const Bytes log = read_bytes("$door.err");
        const std::string message = std::string(" Error: Not Logged In or Invalid User Number in PCBOARD.SYS! U=") +
                                    c.shown_number + "\r\n";
        EXPECT_NE(std::string(log.begin(), log.end()).find(message), std::string::npos)
            << std::string(log.begin(), log.end());
    }
}

TEST_F(RecordsTest, MissingPcboardSysIsFatal) {
    EXPECT_THROW(check_pcboard_sys(), platform::ProgramEnd);
    const Bytes log = read_bytes("$door.err");
    EXPECT_NE(std::string(log.begin(), log.end()).find(" Error: [9,990] Can't open: PCBOARD.SYS\r\n"),
              std::string::npos)
        << std::string(log.begin(), log.end());
}

TEST_F(RecordsTest, RecordNumberCountsFromOne) {
    // Seeds 99 apart make the two records differ in every byte, so reading the wrong one cannot
    // pass.
    Bytes users = pattern(kUserRecordSize, 1);
    Bytes second = pattern(kUserRecordSize, 100);
    users.insert(users.end(), second.begin(), second.end());
    write_bytes("USERS", users);

    for (uint16_t number : {uint16_t{1}, uint16_t{2}}) {
        Bytes sys = logged_in_sys();
        put_u16(sys, pcbsys::user_record_no, number);  // 01 00 is record 1
        write_bytes("PCBOARD.SYS", sys);
        check_pcboard_sys();
        read_user_record();
        const std::size_t at = kUserRecordSize * (number - 1u);
        EXPECT_TRUE(std::equal(user_record.bytes.begin(), user_record.bytes.end(), users.begin() + at))
            << "record " << number;
    }
}

TEST_F(RecordsTest, RecordBeyondTheUsersFileIsFatal) {
    write_bytes("USERS", pattern(kUserRecordSize, 1));
    Bytes sys = logged_in_sys();
    put_u16(sys, pcbsys::user_record_no, 3);
    write_bytes("PCBOARD.SYS", sys);
    // This call passes, since it does not compare the number with the size of USERS. Record 3
    // would start two record lengths in, but the file holds one record, so read_user_record is the
    // call that fails.
    check_pcboard_sys();
    EXPECT_THROW(read_user_record(), platform::ProgramEnd);
}

TEST_F(RecordsTest, NoRecordSkipsUsersFileBothWays) {
    // Set in memory, because check_pcboard_sys would end the program on two blanks.
    set_text(pcb_sys.bytes, pcbsys::user_record_no, "  ");
    EXPECT_FALSE(has_user_record());
    read_user_record();  // no USERS file exists: reading it would be fatal
    write_user_record();
    EXPECT_NE(access("USERS", F_OK), 0);
}

TEST_F(RecordsTest, ShortPcboardSysIsZeroFilledAndWrittenBackAtItsLength) {
    Bytes sys = logged_in_sys(128);
    write_bytes("PCBOARD.SYS", sys);
    check_pcboard_sys();
    EXPECT_EQ(pcb_sys.bytes_read, 128u);
    for (std::size_t i = 128; i < kPcbSysSize; ++i) ASSERT_EQ(pcb_sys.bytes[i], 0) << i;

    // On write-back the conference comes from the user record, so 4 lands in the conference byte.
    // The extension belongs in bytes 142 and 143, beyond the 128 bytes read, and must not lengthen
    // the file.
    user_record.bytes[users::last_conference.offset] = 4;
    write_pcboard_sys();
    Bytes expected = sys;
    expected[pcbsys::conference.offset] = 4;
    EXPECT_EQ(read_bytes("PCBOARD.SYS"), expected);
}

TEST_F(RecordsTest, WriteBackKeepsWhatFollowsTheRecord) {
    // The BBS's file may be longer than the part the door reads.
    Bytes sys = logged_in_sys(200);
    write_bytes("PCBOARD.SYS", sys);
    check_pcboard_sys();
    write_pcboard_sys();
    Bytes after = read_bytes("PCBOARD.SYS");
    ASSERT_EQ(after.size(), 200u);
    // Just the tail is compared, because write_pcboard_sys puts the conference from the user
    // record into the part before it.
    EXPECT_TRUE(std::equal(sys.begin() + kPcbSysSize, sys.end(), after.begin() + kPcbSysSize));
}

TEST_F(RecordsTest, FailedWriteBackLeavesPcboardSysInPlace) {
    Bytes sys = logged_in_sys();
    write_bytes("PCBOARD.SYS", sys);
    check_pcboard_sys();
    // ENOSPC is the error of a full disk. The old file has to stay whole, so a write-back that
    // emptied PCBOARD.SYS before writing the new bytes would fail this test.
    platform::inject_fault(platform::FileCall::write, 1, ENOSPC, 100);
    EXPECT_THROW(write_pcboard_sys(), platform::ProgramEnd);
    platform::clear_faults();
    EXPECT_EQ(read_bytes("PCBOARD.SYS"), sys);
}

TEST_F(RecordsTest, WriteBackRefusedIsFatalAndVanishedFileIsRecreated) {
    Bytes sys = logged_in_sys();
    write_bytes("PCBOARD.SYS", sys);
    check_pcboard_sys();

    // Every attempt of the open refused (another node holds the file).
    platform::inject_fault(platform::FileCall::open, 1, EACCES, 5);
    EXPECT_THROW(write_pcboard_sys(), platform::ProgramEnd);
    platform::clear_faults();
    const Bytes log = read_bytes("$door.err");
    EXPECT_NE(std::string(log.begin(), log.end()).find(" Error: [112] Can't open: PCBOARD.SYS\r\n"),
              std::string::npos);
    EXPECT_EQ(read_bytes("PCBOARD.SYS"), sys);

    // The refused open has already taken the fatal path once, so the failure state is started
    // afresh before the second half.
    support::failure_start();
    std::remove("PCBOARD.SYS");
    write_pcboard_sys();
    EXPECT_EQ(read_bytes("PCBOARD.SYS").size(), kPcbSysSize);
}

TEST_F(RecordsTest, UnnamedFieldsPassThroughByteForByte) {
    Bytes sys = logged_in_sys();
    Bytes users = pattern(kUserRecordSize, 9);
    // write_pcboard_sys copies the last conference and its extension from the user record into the
    // conference byte and bytes 142 and 143. Giving the user record the same values beforehand
    // makes that copy change nothing, so the final comparison can demand equal files.
    users[users::last_conference.offset] = static_cast<uint8_t>(sys[pcbsys::conference.offset]);
    put_u16(users, users::last_conference_ext,
            static_cast<uint16_t>(sys[142] | (sys[143] << 8)));
    write_bytes("PCBOARD.SYS", sys);
    write_bytes("USERS", users);
    check_pcboard_sys();
    read_user_record();

    write_user_record();
    // time_left settles minutes_left into the record; everything else is the BBS's.
    put_u16(sys, pcbsys::minutes_left, get_u16(pcb_sys.bytes, pcbsys::minutes_left));
    write_pcboard_sys();

    EXPECT_EQ(read_bytes("USERS"), users);
    EXPECT_EQ(read_bytes("PCBOARD.SYS"), sys);
}

TEST_F(RecordsTest, ExpiryLowersTheSecurityOnlyOnceThePassedDate) {
    struct Case {
        const char* expire_date;
        bool check_expiry;
        uint16_t expected;
    };
    // Today on the fake clock is 26-03-15.
    const Case cases[] = {
        {"000000", true, 50},  // none
        {"260315", true, 50},  // today: not yet
        {"260314", true, 10},  // yesterday
        {"991231", true, 50},
        {"260314", false, 50},
    };
    // The dates are year, month and day, measured against 260315: 260314 has passed, the same day
    // has not, and year 99 counts as later than 26. "000000" does not count as a passed date, and
    // with check_expiry off even 260314 leaves the security at 50.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expire_date);
        user_record = UserRecord{};
        set_u8(user_record.bytes, users::security, 50);
        set_u8(user_record.bytes, users::expired_security, 10);
        set_text(user_record.bytes, users::expire_date, c.expire_date);
        pcb_dat.check_expiry = c.check_expiry;
        compute_user_values();
        EXPECT_EQ(caller.effective_security, c.expected);
    }
}

TEST_F(RecordsTest, ConferenceAboveTwoFiftyFourComesFromTheExtension) {
    struct Case {
        uint8_t last;
        uint16_t ext;
        uint16_t current;
    };
    // A byte of 255 or 0 sends the lookup to the extension, here 300. A byte of 7 is the
    // conference itself, and the 300 in the extension is ignored.
    const Case cases[] = {{255, 300, 300}, {0, 300, 300}, {7, 300, 7}};
    for (const Case& c : cases) {
        set_u8(user_record.bytes, users::last_conference, c.last);
        set_u16(user_record.bytes, users::last_conference_ext, c.ext);
        compute_user_values();
        EXPECT_EQ(caller.current_conference, c.current) << int{c.last};
    }

    write_bytes("PCBOARD.SYS", logged_in_sys());
    check_pcboard_sys();
    // The loop left 7 in the byte, so 255 is set again. The file must then hold 255 in the
    // conference byte and 300 in bytes 142 and 143, low byte first, as 44 and 1.
    set_u8(user_record.bytes, users::last_conference, 255);
    set_u16(user_record.bytes, users::last_conference_ext, 300);
    write_pcboard_sys();
    Bytes after = read_bytes("PCBOARD.SYS");
    EXPECT_EQ(after[pcbsys::conference.offset], 255);
    EXPECT_EQ(after[142] | (after[143] << 8), 300);
}

TEST_F(RecordsTest, BlankingKeepsTheSwitchesAndTheTail) {
    Bytes sys = logged_in_sys();
    write_bytes("PCBOARD.SYS", sys);
    check_pcboard_sys();
    set_u8(user_record.bytes, users::last_conference, 42);  // no conference update here
    blank_pcboard_sys();

    Bytes expected = sys;
    // Bytes 9 to 127, 119 of them, become blanks, while bytes 0 to 8 and those from 128 on stay as
    // they were read.
    std::fill(expected.begin() + 9, expected.begin() + 128, uint8_t{' '});
    EXPECT_EQ(read_bytes("PCBOARD.SYS"), expected);
}

}  // namespace
