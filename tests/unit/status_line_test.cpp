// The two status rows, read back from the model of the local screen.
#include "app/startup.h"
#include "console/status_line.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "support/format.h"
#include "terminal/key_input.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"

namespace {

using support::caller;
using support::pcb_sys;
using support::user_record;
namespace pcbsys = support::pcbsys;
namespace users = support::users;
using terminal::screen_row_text;

// A BASIC double holding v.
support::MbfDouble mbf(double v) {
    support::MbfDouble out{};
    int exponent = 0;
    double m = std::frexp(v, &exponent);  // v = m * 2^exponent, m in [0.5, 1)
    // 2m - 1 drops the leading one bit, which the format implies, and the rest is scaled to 55
    // bits. For 3, m is 0.75 and the exponent 2, giving 0x40 in byte 6 and 0x82 in byte 7. v has
    // to be above zero: no sign is stored, and zero would make this value negative.
    auto bits = static_cast<uint64_t>(std::ldexp(2 * m - 1, 55));
    for (int i = 0; i < 7; ++i) out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
    // The exponent is stored with 128 added, so 1.0, which is 0.5 * 2^1, gets 129.
    out[7] = static_cast<uint8_t>(exponent + 128);
    return out;
}

// Writes straight into the user record at the field's offset, so f has to be an eight-byte field
// of that record.
void set_mbf(support::Field f, double v) {
    auto bytes = mbf(v);
    for (std::size_t i = 0; i < 8; ++i) support::user_record.bytes[f.offset + i] = bytes[i];
}

std::string pad(std::string text, std::size_t width) {
    // resize also cuts, so a text longer than width loses its end instead of pushing the rest of
    // the row to the right.
    text.resize(width, ' ');
    return text;
}

// A test changes some of the shared records, calls draw_status_line with a page number and reads
// the two rows below the caller's window back from the screen model. The rows depend on the clock,
// the environment and many globals, so SetUp gives each test the same caller at the same minute.
class StatusLine : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TAVLORIN_HEADLESS", "1", 1);
        unsetenv("PCB");
        unsetenv("OVCRT");
        // Fixed at 10:05, since the page prints the current time beside the logon time.
        platform::use_fake_clock({2026, 3, 10, 10, 5, 0, 0});
        // Comes before the fields are set, because it fills the records with start values.
        app::start_sequence({"NONE", "C:\\PCB"});
        support::run.program_title = "Tavlorin";
        caller.connect_text = "14400";
        caller.caller_name = "JOHN DOE";
        caller.effective_security = 20;
        caller.current_conference = 0;
        support::set_text(pcb_sys.bytes, pcbsys::logon_time, "09:58");
        support::set_text(pcb_sys.bytes, pcbsys::exit_flag, " ");
        auto& u = user_record.bytes;
        support::set_text(u, users::city, "SPRINGFIELD, IL");
        support::set_text(u, users::last_date_on, "260309");
        support::set_u16(u, users::times_on, 12);
        support::set_u16(u, users::uploads, 3);
        support::set_u16(u, users::downloads, 4);
        support::set_text(u, users::password, "SECRET");
        support::set_text(u, users::data_phone, "555-123-4567");
        support::set_text(u, users::home_phone, "555-765-4321");
        support::set_text(u, users::expire_date, "271231");
        support::set_text(u, users::comment1, "likes chess");
        support::set_text(u, users::comment2, "sysop's friend");
        terminal::activity_code = '0';
    }
    void TearDown() override { platform::use_real_clock(); }

    // Worked out from caller_rows, so the same helpers serve the 50-row screen, where the status
    // rows are 49 and 50.
    static std::string top() { return screen_row_text(terminal::caller_rows + 1); }
    static std::string bottom() { return screen_row_text(terminal::caller_rows + 2); }
};

TEST_F(StatusLine, NormalPage) {
    terminal::console_write("caller text");
    console::draw_status_line(0);

    // The caller's part takes 58 columns, then title, logon time and current time take 21. They
    // end in column 79, and column 80 stays blank.
    std::string first = pad(" (14400) JOHN DOE - " + pad("SPRINGFIELD, IL", 24), 58) + "Tavlorin 09:58 10:05 ";
    EXPECT_EQ(top(), pad(first, 80));
    // The stored date 260309 is shown month first. The figures have 65 columns, and the activity
    // code and help text the next 14.
    std::string second = pad(" (03-09-26)  #On=12  Sec0=20  Up=3/0k  Dn=4/0k  ()", 65) + "0 (Home)=Help ";
    EXPECT_EQ(bottom(), pad(second, 80));

    // Inverse colours, the exit flag blinking, and the caller window untouched.
    EXPECT_EQ(terminal::screen_cell(1, 24).attribute, terminal::kBlackOnLightGrey);
    // Column 73 is the cell between the two times, kept for the exit flag: 58 columns, 8 of title,
    // a blank and 5 of logon time come before it.
    EXPECT_EQ(terminal::screen_cell(73, 24).attribute, terminal::kBlinkBlackOnLightGrey);
    EXPECT_EQ(terminal::screen_cell(74, 24).attribute, terminal::kBlackOnLightGrey);
    EXPECT_EQ(screen_row_text(1).substr(0, 11), "caller text");
    // The eleven characters of "caller text" left the cursor in column 12, and drawing the rows
    // must put it back there.
    EXPECT_EQ(terminal::cursor_column(), 12);
    EXPECT_EQ(terminal::cursor_row(), 1);
    EXPECT_EQ(terminal::window_bottom(), terminal::caller_rows);
    EXPECT_EQ(terminal::text_attribute, terminal::kLightGreyOnBlack);
    EXPECT_EQ(console::status_page(), 0);
}

TEST_F(StatusLine, FlagsAndMarks) {
    auto& b = pcb_sys.bytes;
    support::set_text(b, pcbsys::printer_on, "-1");
    support::set_text(b, pcbsys::page_bell, "-1");
    support::set_text(b, pcbsys::caller_alarm, "-1");
    support::set_text(b, pcbsys::byte9, "-");
    support::set_text(b, pcbsys::exit_flag, "X");
    terminal::print_all = true;
    support::run.debug_mode = true;
    terminal::activity_code = '7';
    console::draw_status_line(0);

    EXPECT_EQ(top().substr(0, 10), " (14400E) ");
    EXPECT_EQ(top()[72], 'X');
    EXPECT_NE(bottom().find("  (PBA)PF"), std::string::npos);
    // The added flags do not move the end of the row, which still starts at index 65.
    EXPECT_EQ(bottom().substr(65, 14), "7 (Home)=Help ");
}

TEST_F(StatusLine, NetworkNodeInNormalColour) {
    support::pcb_dat.network = true;
    support::pcb_dat.node_number = "12";
    console::draw_status_line(0);
    EXPECT_EQ(top().substr(0, 11), "12 (14400) ");
    EXPECT_EQ(terminal::screen_cell(1, 24).attribute, terminal::kBrightWhiteOnBlack);
    // The node number and the blank after it fill columns 1 to 3, so the inverse colour starts in
    // column 4.
    EXPECT_EQ(terminal::screen_cell(3, 24).attribute, terminal::kBrightWhiteOnBlack);
    EXPECT_EQ(terminal::screen_cell(4, 24).attribute, terminal::kBlackOnLightGrey);
}

TEST_F(StatusLine, LongNameAndCityAreOverwrittenByTheTitle) {
    caller.caller_name = "BARTHOLOMEW FITZGERALD-SMYTHE";
    support::set_text(user_record.bytes, users::city, "LLANFAIRPWLLGWYNGYLLGOGE");
    support::run.program_title = "A Much Longer Title";  // 19: starts at column 48
    console::draw_status_line(0);
    // Name and city would run to column 65, but the title is placed so that the row ends in column
    // 79: 19 letters and 13 cells of times make 32, so it covers everything from column 48.
    EXPECT_EQ(top().substr(0, 47), " (14400) BARTHOLOMEW FITZGERALD-SMYTHE - LLANFA");
    EXPECT_EQ(top().substr(47, 32), "A Much Longer Title 09:58 10:05 ");
}

TEST_F(StatusLine, SecurityZeroHasNoFigures) {
    // At level zero the date, the counts and the level are left out, but the flag brackets and the
    // end of the row keep their places.
    caller.effective_security = 0;
    console::draw_status_line(0);
    EXPECT_EQ(bottom(), pad(pad("  ()", 65) + "0 (Home)=Help ", 80));
}

TEST_F(StatusLine, RowsNeverWrapOrScroll) {
    // Figures as wide as their fields allow, and every flag: the second row
    // runs past column 80.
    auto& u = user_record.bytes;
    // 2e9 bytes divided by 1024 is exactly 1953125, the figure looked for below.
    set_mbf(users::upload_bytes, 2e9);
    set_mbf(users::download_bytes, 2e9);
    for (support::Field f : {pcbsys::printer_on, pcbsys::page_bell, pcbsys::caller_alarm})
        support::set_text(pcb_sys.bytes, f, "-1");
    terminal::print_all = true;
    support::run.debug_mode = true;
    support::set_u16(u, users::times_on, 65535);
    support::set_u16(u, users::uploads, 65535);
    support::set_u16(u, users::downloads, 65535);
    caller.effective_security = 65535;
    caller.current_conference = 65535;
    caller.caller_name = std::string(30, 'N');
    caller.connect_text = "12345678";
    caller.caller_name[3] = '\n';  // a record byte that would move the cursor
    // A marker in row 1: if drawing scrolled the screen, it would move up and out of sight.
    terminal::console_write("first row");
    console::draw_status_line(0);
    EXPECT_EQ(screen_row_text(1).substr(0, 9), "first row");
    // The figures run past column 65, and the end of the row is still found whole over them.
    EXPECT_EQ(bottom().substr(65, 14), "0 (Home)=Help ");
    EXPECT_EQ(top().substr(0, 15), " (12345678) NNN");
    // The bracketed rate and three letters take 15 cells, so index 15 is the line feed put into
    // the name. It shows as a blank and does not start a new row.
    EXPECT_EQ(top()[15], ' ');
    EXPECT_EQ(bottom().substr(0, 23), " (03-09-26)  #On=65535 ");
    EXPECT_NE(bottom().find("Up=65535/1953125k"), std::string::npos);
}

TEST_F(StatusLine, DisplayOffClearsTheScreen) {
    terminal::console_write("caller text");
    support::set_text(pcb_sys.bytes, pcbsys::display_on, " 0");
    console::draw_status_line(0);
    // The loop covers the status rows as well as the caller's window, so nothing of either may
    // remain.
    for (int row = 1; row <= terminal::screen_rows(); ++row) EXPECT_EQ(screen_row_text(row), pad("", 80)) << row;
    EXPECT_TRUE(terminal::cursor_hidden());
    EXPECT_EQ(terminal::cursor_column(), 1);
    EXPECT_EQ(terminal::cursor_row(), 1);
    EXPECT_EQ(terminal::window_bottom(), terminal::caller_rows);
}

TEST_F(StatusLine, KeyHelpPage) {
    console::draw_status_line(1);
    EXPECT_EQ(top(), pad("  Alt-  N=Next  X=Exit  F=File-Out  I=File-In  P=Prt-On   \x18\x19=+/-5min  v3.0", 80));
    EXPECT_EQ(bottom(), pad("  F2=Lkout F3=Print F4=Page F5=DOS           F7=Alarm F8=Dump F9=Disp F10=Chat ", 80));
    EXPECT_EQ(console::status_page(), 1);
}

TEST_F(StatusLine, CallerDetailsHideThePassword) {
    console::draw_status_line(3);
    // Eight stars for a password of six letters, so the row does not give away its length either.
    EXPECT_EQ(top(), pad("  555-123-4567  /  555-765-4321   E/D: 271231  P/W: ********", 80));
    EXPECT_EQ(bottom(), pad("  C1: " + pad("likes chess", 30) + "   C2: sysop's friend", 80));
    EXPECT_EQ(top().find("SECRET"), std::string::npos);
}

TEST_F(StatusLine, ConferenceMapPagesBackToZero) {
    // Only conference 0 exists, so every PgUp shows the first 70 numbers.
    for (int press = 0; press < 3; ++press) {
        // The page keeps its place between calls, so three equal results show that it went back to
        // the start each time.
        console::draw_status_line(2);
        EXPECT_EQ(top(), pad(" " + std::string(6, ' ') + "m", 80));
        EXPECT_EQ(bottom(), pad(" areas: 0", 80));
    }
    EXPECT_EQ(console::status_page(), 2);
}

TEST_F(StatusLine, FiftyRowScreen) {
    // Set before status_line_init, which takes the last two rows for itself and leaves the caller
    // 48.
    terminal::local_screen_set_rows(50);
    console::status_line_init();
    EXPECT_EQ(terminal::caller_rows, 48);
    EXPECT_EQ(screen_row_text(49).substr(0, 9), " (14400) ");
    EXPECT_EQ(screen_row_text(50).substr(65, 14), "0 (Home)=Help ");
    EXPECT_EQ(terminal::window_bottom(), 48);
    EXPECT_EQ(terminal::cursor_row(), 48);

    // Closing blanks both rows and gives them back to the window, which grows to 50 while the
    // cursor stays in row 48.
    console::status_line_close();
    EXPECT_EQ(screen_row_text(49), pad("", 80));
    EXPECT_EQ(screen_row_text(50), pad("", 80));
    EXPECT_EQ(terminal::window_bottom(), 50);
    EXPECT_EQ(terminal::cursor_row(), 48);
}

}  // namespace

// Stands outside the unnamed namespace, whose names can still be used in the rest of the same
// source file.
TEST_F(StatusLine, TabsInRecordTextsNeverScroll) {
    // Tabs in record texts move the cursor by more than one cell each.
    auto& u = user_record.bytes;
    support::set_text(u, users::comment1, std::string(30, '\t'));
    support::set_text(u, users::comment2, std::string(30, '\t'));
    support::set_text(u, users::city, std::string(24, '\t'));
    // Page 0 shows the city and page 3 the two comments, so together they cover all the fields
    // filled with tabs.
    for (uint8_t page : {uint8_t{0}, uint8_t{3}}) {
        // Each page starts from a clean screen with a new marker, so a scroll on one pass cannot
        // affect the check on the next.
        terminal::local_clear();
        terminal::console_write("first row");
        console::draw_status_line(page);
        EXPECT_EQ(screen_row_text(1).substr(0, 9), "first row") << int(page);
    }
    // Page 3 was drawn last, so this reads its second row: the label has to stay in place in front
    // of the tabs.
    EXPECT_EQ(bottom().substr(0, 6), "  C1: ");
}
