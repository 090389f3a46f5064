// Macro expansion: the macro table, the pass rules, @X codes and the slots.
#include "support/param_slots.h"
#include "terminal/macros.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "support/format.h"
#include "terminal/colours.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"

namespace {

using support::pcb_sys;
using support::user_record;
namespace pcbsys = support::pcbsys;
namespace users = support::users;

const std::string kEsc = "\x1b";

// A BASIC double holding v.
support::MbfDouble mbf(double v) {
    support::MbfDouble out{};
    if (v == 0) return out;
    int exponent = 0;
    double m = std::frexp(std::fabs(v), &exponent);  // v = m * 2^exponent, m in [0.5, 1)
    auto bits = static_cast<uint64_t>(std::ldexp(2 * m - 1, 55));
    for (int i = 0; i < 7; ++i) out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
    if (v < 0) out[6] |= 0x80;
    out[7] = static_cast<uint8_t>(exponent + 128);
    return out;
}

void set_mbf(support::Field f, double v) {
    auto bytes = mbf(v);
    for (std::size_t i = 0; i < 8; ++i) user_record.bytes[f.offset + i] = bytes[i];
}

std::string expand(std::string text) {
    terminal::expand_macros(text);
    return text;
}

// What output_raw sent is read back from current_line: no serial line, no
// local screen, and a bell is kept.
class MacrosTest : public ::testing::Test {
protected:
    void SetUp() override {
        lifecycle::records_start();
        support::pcb_dat = support::PcbDatConfig{};
        support::pcb_dat_read = false;
        support::work_names = support::WorkNames{};
        support::run = support::RunValues{};
        support::set_text(pcb_sys.bytes, pcbsys::display_on, " 0");
        support::set_text(pcb_sys.bytes, pcbsys::caller_alarm, "-1");
        support::caller.local_connect = true;
        support::caller.caller_name = "JOHN DOE";
        support::caller.first_name = "JOHN";
        terminal::output_start();
        terminal::colours_start();
        terminal::macros_start();
    }
};

struct Case {
    const char* text;
    const char* expected;
};

// ---- Values of the table ----

TEST_F(MacrosTest, CallerValues) {
    support::set_text(user_record.bytes, users::city, "SPRINGFIELD");
    support::set_text(user_record.bytes, users::data_phone, "555-1234");
    support::set_text(user_record.bytes, users::home_phone, "555-9876");
    support::set_text(user_record.bytes, users::last_date_on, "240315");
    support::set_text(user_record.bytes, users::last_time_on, "09:05");
    support::set_text(user_record.bytes, users::expire_date, "251231");
    support::set_u16(user_record.bytes, users::times_on, 1234);
    support::set_u16(user_record.bytes, users::uploads, 7);
    support::set_u16(user_record.bytes, users::downloads, 65535);
    support::set_u16(user_record.bytes, users::earned_kbytes, 40000);
    support::set_u8(user_record.bytes, users::conf_byte393, 200);
    support::set_text(pcb_sys.bytes, pcbsys::connect_text, "2400 ");
    support::set_i16(pcb_sys.bytes, pcbsys::time_limit, -5);
    support::set_i16(pcb_sys.bytes, pcbsys::minutes_left, 1500);
    support::caller.effective_security = 110;
    support::caller.current_conference = 300;
    set_mbf(users::daily_bytes, 1500.0 * 1024);
    set_mbf(users::download_bytes, 2047);
    set_mbf(users::upload_bytes, 1024.0 * 1024 * 1024);
    const Case cases[] = {
        {"@USER@ of @CITY@!", "JOHN DOE of SPRINGFIELD!"},
        {"$NAME$/$FIRST$/@FIRST@", "JOHN DOE/JOHN/JOHN"},
        {"[@DATAPHONE@][@HOMEPHONE@]", "[555-1234][555-9876]"},
        {"@LASTDATEON@ @LASTTIMEON@ @EXPDATE@", "03-15-24 09:05 12-31-25"},
        {"@NUMTIMESON@ @UPFILES@ @DLFILES@", "1,234 7 65,535"},
        {"@EARNBYTES@ $CONF$ $CONFNUM$ @SECURITY@", "40,000 200 300 110"},
        {"$C$|@BPS@", "2400|2400"},
        {"$TIME$ @TIMELEFT@ @TIMELIMIT@", "1,500 1,500 -5"},
        {"@DAYBYTES@ @DLBYTES@ @UPBYTES@", "1,500k 1k 1,048,576k"},
        {"@INCONF@|@NUMCALLS@|$LASTMSGNO$|$MSGCOUNT$|@HIMSGREAD@", "|-1|0|0|0"},
        {"$YES$ $NO$", "YES NO"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.text), c.expected) << c.text;
}

// The values are worked out again only for what they have not shown yet:
// a field that changes shows its new value, after more values than are
// kept and when an old one comes back.
TEST_F(MacrosTest, ValuesFollowTheirFieldsFromLineToLine) {
    struct Shown {
        uint16_t times_on;
        int16_t minutes_left;
        double download_bytes;
        const char* expire_date;
        const char* expected;
    };
    const Shown lines[] = {
        {5, 60, 2047, "251231", "5 60 1k 12-31-25"},
        {1234, -3, 1024.0 * 1024, "240101", "1,234 -3 1,024k 01-01-24"},
        {65535, 1500, 0, "251231", "65,535 1,500 0k 12-31-25"},
        {0, 0, 4096, "990715", "0 0 4k 07-15-99"},
        {1, 1, 5000, "000102", "1 1 4k 01-02-00"},
        {2, 2, 6000, "000103", "2 2 5k 01-03-00"},
        {3, 3, 7000, "000104", "3 3 6k 01-04-00"},
        {4, 4, 8200, "000105", "4 4 8k 01-05-00"},
        {6, 6, 9300, "000106", "6 6 9k 01-06-00"},
        {7, 7, 10300, "000107", "7 7 10k 01-07-00"},
        {5, 60, 2047, "251231", "5 60 1k 12-31-25"},  // back after eight others
        {1234, -3, 1024.0 * 1024, "240101", "1,234 -3 1,024k 01-01-24"},
    };
    for (const Shown& l : lines) {
        support::set_u16(user_record.bytes, users::times_on, l.times_on);
        support::set_i16(pcb_sys.bytes, pcbsys::minutes_left, l.minutes_left);
        set_mbf(users::download_bytes, l.download_bytes);
        support::set_text(user_record.bytes, users::expire_date, l.expire_date);
        EXPECT_EQ(expand("@NUMTIMESON@ @TIMELEFT@ @DLBYTES@ @EXPDATE@"), l.expected) << l.expected;
    }
}

TEST_F(MacrosTest, BoardAndRunValues) {
    support::pcb_dat_read = true;
    support::pcb_dat.sysop_name = "THE SYSOP   ";
    support::pcb_dat.node_number = "3 ";
    support::pcb_dat.board_name = "TAVLORIN BBS  ";
    support::pcb_dat.com_port = 2;
    support::pcb_dat.event_time = "04:30";
    support::work_names.result_file = "\\$DOOR.RES";
    support::work_names.scratch_name = "12.ZIP";
    support::work_names.mail_name = "12.QWK";
    support::run.system_dir = "C:\\PCB";
    support::run.start_dir = "C:\\DOORS\\TAV";
    const Case cases[] = {
        {"$SYSOP$|$NODE$|@BOARDNAME@", "THE SYSOP|3|TAVLORIN BBS"},
        {"$N$ $R$ $SCRATCH$ $MAIL$", "2 \\$DOOR.RES 12.ZIP 12.QWK"},
        {"$@$", "@C:\\PCB\\$DOOR.NAM"},
        {"$PLAY$ @EVENT@", "C:\\DOORS\\TAV 04:30"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.text), c.expected) << c.text;
}

TEST_F(MacrosTest, BoardValuesWaitForPcboardDat) {
    support::pcb_dat.sysop_name = "THE SYSOP";
    EXPECT_EQ(expand("Call $SYSOP$ on $NODE$ of @BOARDNAME@"), "Call $SYSOP$ on $NODE$ of @BOARDNAME@");
    support::pcb_dat_read = true;
    EXPECT_EQ(expand("Call $SYSOP$"), "Call THE SYSOP");
}

TEST_F(MacrosTest, OpenRate) {
    const Case cases[] = {{"11520", "115200"}, {"2400 ", "2400"}, {"19200", "19200"}, {"1152 ", "1152"}};
    for (const auto& c : cases) {
        support::set_text(pcb_sys.bytes, pcbsys::open_rate, c.text);
        EXPECT_EQ(expand("$B$"), c.expected) << c.text;
    }
}

TEST_F(MacrosTest, ByteLimit) {
    const struct {
        int16_t limit;
        const char* expected;
    } cases[] = {{32767, "Unlimited"}, {1500, "1,500k"}, {0, "0k"}, {-1, "-1k"}};
    for (const auto& c : cases) {
        support::set_i16(pcb_sys.bytes, pcbsys::byte_limit, c.limit);
        EXPECT_EQ(expand("@BYTELIMIT@"), c.expected) << c.limit;
    }
}

TEST_F(MacrosTest, BytesLeft) {
    const struct {
        int16_t limit;
        uint16_t earned;
        double used_bytes;
        const char* expected;
    } cases[] = {
        {32767, 0, 0, "Unlimited"},
        {100, 0, 200.0 * 1024, "0k"},
        {1000, 0, 100.0 * 1024, "900k"},
        {1000, 500, 100.0 * 1024, "1,400k"},
        {1000, 0, 100.0 * 1024 + 1, "899k"},  // fraction dropped
        {30000, 65535, 0, "65,535k"},         // capped
        {-32768, 0, 2.14e9, "0k"},             // would wrap in 32 bits
    };
    for (const auto& c : cases) {
        support::set_i16(pcb_sys.bytes, pcbsys::byte_limit, c.limit);
        support::set_u16(user_record.bytes, users::earned_kbytes, c.earned);
        set_mbf(users::daily_bytes, c.used_bytes);
        EXPECT_EQ(expand("@BYTESLEFT@"), c.expected) << c.limit << " " << c.used_bytes;
    }
}

TEST_F(MacrosTest, HotKeysAndChatPageAreThreeCharacters) {
    support::set_u8(user_record.bytes, users::user_flags, 4);
    support::set_text(pcb_sys.bytes, pcbsys::chat_status, "A");
    EXPECT_EQ(expand("[@HOTKEYS@][@CHATPAGE@]"), "[ON ][ON ]");
    support::set_u8(user_record.bytes, users::user_flags, 0xFB);
    support::set_text(pcb_sys.bytes, pcbsys::chat_status, "U");
    EXPECT_EQ(expand("[@HOTKEYS@][@CHATPAGE@]"), "[OFF][OFF]");
}

TEST_F(MacrosTest, ClockValuesAndTimeUsed) {
    platform::use_fake_clock({2024, 3, 7, 14, 5, 0, 0});
    support::set_u16(pcb_sys.bytes, pcbsys::logon_minute, 14 * 60);
    EXPECT_EQ(expand("@SYSDATE@ @SYSTIME@ @TIMEUSED@"), "03-07-24 14:05 5");
    platform::use_real_clock();
}

// ---- Parameter slots ----

TEST_F(MacrosTest, Slots) {
    support::set_param_text(3, "PCBOARD.SYS");
    support::set_param_word(5, 9990);
    support::set_param_word(6, 65535);
    support::set_param_long(-1234567);
    EXPECT_EQ(expand("[$5W$] Can't open: $3$"), "[9,990] Can't open: PCBOARD.SYS");
    EXPECT_EQ(expand("U=$6W$ P=$7L$ S=$8S$"), "U=65,535 P=-1,234,567 S=0");
}

TEST_F(MacrosTest, SlotsHoldAtMost128) {
    support::set_param_text(4, std::string(200, 'a'));
    EXPECT_EQ(support::param_text(4), std::string(128, 'a'));
}

TEST_F(MacrosTest, SlotContentIsNotExpanded) {
    support::set_param_text(3, "@USER@");
    support::set_param_text(2, "$YES$");
    EXPECT_EQ(expand("$2$ $3$"), "$YES$ @USER@");
}

TEST_F(MacrosTest, LUserMixedCaseAlsoFillsSlot2) {
    EXPECT_EQ(expand("@LUSER@ and $2$"), "John Doe and John Doe");
    EXPECT_EQ(support::param_text(2), "John Doe");
    support::caller.caller_name = "JOHN O'BRIEN-SMITH  III";
    EXPECT_EQ(expand("@LUSER@"), "John O'brien-smith  Iii");
}

// ---- Actions ----

TEST_F(MacrosTest, BeepsRingOnceBeforeTheTextAndVanish) {
    EXPECT_EQ(expand("@BEEP@@BEEP@"), "");
    EXPECT_EQ(terminal::current_line, "\x07");
    terminal::current_line.clear();
    EXPECT_EQ(expand("Hi @BEEP@there"), "Hi there");
    EXPECT_EQ(terminal::current_line, "\x07");
}

TEST_F(MacrosTest, ElevenBeepsRingTwice) {
    std::string text;
    for (int i = 0; i < 11; ++i) text += "@BEEP@";
    EXPECT_EQ(expand(text), "");
    EXPECT_EQ(terminal::current_line, "\x07\x07");
}

TEST_F(MacrosTest, ClearScreen) {
    terminal::line_counter = 17;
    EXPECT_EQ(expand("@CLS@Menu@CLS@"), kEsc + "[2J\x0c\r \rMenu");
    EXPECT_EQ(terminal::line_counter, 1);
    EXPECT_EQ(expand("Name$CLREOL$:$CLREOL$"), "Name" + kEsc + "[K:");
}

TEST_F(MacrosTest, NonStop) {
    terminal::line_counter = 5;
    EXPECT_EQ(expand("List$NONSTOP$ing"), "Listing");
    EXPECT_EQ(terminal::line_counter, -30000);
}

TEST_F(MacrosTest, MoreEmptiesTheText) {
    support::set_u8(user_record.bytes, users::page_length, 23);
    terminal::cursor_moved = true;
    EXPECT_EQ(expand("Some text @MORE@ and more"), "");
    EXPECT_EQ(terminal::line_counter, 24);
    EXPECT_FALSE(terminal::cursor_moved);
    EXPECT_EQ(expand("@MORE@"), "");
}

TEST_F(MacrosTest, WaitShowsNothingOfTheLine) {
    support::run.dump_user = true;  // the pause prompt returns at once
    EXPECT_EQ(expand("Press a key @WAIT@"), "");
    EXPECT_EQ(expand("@WAIT@"), "");
}

TEST_F(MacrosTest, IfMember) {
    const Case cases[] = {
        {"$IFMEMBER-5$", "$IFMEMBER-"},
        {"$IFMEMBER-5$Hello", "$IFMEMBER-Hello"},
        {"$IFMEMBER-0$ ok", "YES ok"},
        {"$IFMEMBER-00$", "YES"},
        {"$IFMEMBER-$x", "YESx"},
        {"$IFMEMBER-", "YES"},
        {"$IFMEMBER-99999999999999$", "$IFMEMBER-"},
        {"$IFMEMBER-7$ $IFMEMBER-0$", "$IFMEMBER- YES"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.text), c.expected) << c.text;
}

TEST_F(MacrosTest, DispIsLeftInTheText) {
    EXPECT_EQ(expand("$DISP-NEWS"), "$DISP-NEWS");
}

TEST_F(MacrosTest, ColourMacros) {
    terminal::graphics_on = true;
    terminal::set_default_colour("0;1;37");
    EXPECT_EQ(expand("$RED$r$GRAY$g$DEFAULT$"), kEsc + "[0;1;31mr" + kEsc + "[0mg" + kEsc + "[0;1;37m");
    EXPECT_EQ(terminal::last_colour, kEsc + "[0;1;37m");
    terminal::graphics_on = false;
    EXPECT_EQ(expand("$GREEN$$YELLOW$$BLUE$$MAGENTA$$CYAN$$WHITE$x"), "x");
}

// ---- @X codes ----

TEST_F(MacrosTest, XCodesWithoutGraphics) {
    const Case cases[] = {
        {"@X1FHello", "Hello"},
        {"@x1F", "@x1F"},
        {"@X1f", "@x1f"},
        {"@XG0", "@xG0"},
        {"@X1", "@x1"},
        {"@X", "@x"},
        {"@X0F@X1F@X1F", ""},
        {"a@X1Fb@XZZc@X1Fd", "ab@xZZcd"},
        {"@XZZ@X1F", "@xZZ"},  // the second code comes on the next pass
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.text), c.expected) << c.text;
}

TEST_F(MacrosTest, XCodesWithGraphics) {
    terminal::graphics_on = true;
    EXPECT_EQ(expand("@X0F@X1F"), kEsc + "[0;1m" + kEsc + "[0;1;44m");
    EXPECT_EQ(expand("@X07grey"), kEsc + "[0mgrey");
    EXPECT_EQ(terminal::last_colour, kEsc + "[0m");
}

TEST_F(MacrosTest, X00AndXFFInText) {
    terminal::graphics_on = true;
    terminal::text_attribute = 0x4E;
    EXPECT_EQ(expand("@X00keep@X1Fblue@XFF"), "keep" + kEsc + "[0;1;44mblue" + kEsc + "[0;1;33;41m");
}

// ---- Pass rules ----

TEST_F(MacrosTest, TextsWithoutMacrosComeBackUnchanged) {
    const char* texts[] = {"plain text", "", "@", "$", "@FOO@ costs $5", "@user@", "$name$",
                           "100% \x01\xff\x80 bytes"};
    for (const char* t : texts) EXPECT_EQ(expand(t), t) << t;
}

TEST_F(MacrosTest, ValueBringingMacrosIsExpandedByLaterPasses) {
    support::caller.caller_name = "@CITY@";
    support::set_text(user_record.bytes, users::city, "$YES$");
    EXPECT_EQ(expand("@USER@"), "YES");
}

TEST_F(MacrosTest, ValueContainingItsOwnNameStopsAfterTenPerPass) {
    // Ten replacements in each of the 20 passes.
    support::caller.caller_name = "@USER@!";
    EXPECT_EQ(expand("@USER@"), "@USER@" + std::string(200, '!'));

    // A slot is put in by the final sweep only: one round of ten.
    support::set_param_text(2, "$2$x");
    EXPECT_EQ(expand("$2$"), "$2$xxxxxxxxxx");
}

TEST_F(MacrosTest, WorkTextCutTo255) {
    std::string text = std::string(248, '-') + "@USER@";
    EXPECT_EQ(expand(text), std::string(248, '-') + "JOHN DO");
    // A longer text is cut when it holds a name anywhere, even past the cut,
    // and left whole when it holds none.
    EXPECT_EQ(expand(std::string(300, '-') + "@USER@"), std::string(255, '-'));
    EXPECT_EQ(expand(std::string(300, '-') + "$"), std::string(255, '-'));
    EXPECT_EQ(expand(std::string(300, '-')), std::string(300, '-'));
}

TEST_F(MacrosTest, DebugBraceTextsAreLeftAlone) {
    support::run.debug_mode = true;
    support::set_text(pcb_sys.bytes, pcbsys::language_ext, ".SPA");
    EXPECT_EQ(expand("{@USER@}"), "{@USER@}");
    EXPECT_EQ(expand(" {@USER@}"), " {JOHN DOE}");
    support::set_text(pcb_sys.bytes, pcbsys::language_ext, "    ");
    EXPECT_EQ(expand("{@USER@}"), "{JOHN DOE}");
}

// ---- On a shell command line ----

// What the caller controls (or whoever filled a slot) goes into a shell
// command escaped; the board's and the run's values go in as they are, since
// a command needs their paths. Told apart by the values themselves, so a
// macro marked wrongly, or not at all, shows here.
TEST_F(MacrosTest, ForTheShellExactlyTheCallersValuesAreEscaped) {
    support::run.dump_user = true;  // @WAIT@ returns at once
    support::pcb_dat_read = true;
    // The board's and the run's values hold bytes a shell acts on, but no ';'.
    support::pcb_dat.sysop_name = "THE SYSOP.";
    support::pcb_dat.node_number = "3";
    support::pcb_dat.board_name = "TAV-BBS";
    support::pcb_dat.event_time = "04:30";
    support::work_names.result_file = "\\$DOOR.RES";
    support::work_names.scratch_name = "12.ZIP";
    support::work_names.mail_name = "12.QWK";
    support::run.system_dir = "C:\\PCB";
    support::run.start_dir = "C:\\DOORS";
    // Every value from the caller holds one.
    support::caller.caller_name = "JOHN;DOE";
    support::caller.first_name = "JO;HN";
    support::set_text(pcb_sys.bytes, pcbsys::connect_text, "24;00");
    support::set_text(pcb_sys.bytes, pcbsys::open_rate, "96;00");
    support::set_text(user_record.bytes, users::city, "X;Y");
    support::set_text(user_record.bytes, users::data_phone, "555;1");
    support::set_text(user_record.bytes, users::home_phone, "555;2");
    support::set_text(user_record.bytes, users::expire_date, "2;1231");
    support::set_text(user_record.bytes, users::last_date_on, "2;0315");
    support::set_text(user_record.bytes, users::last_time_on, "09;05");
    support::set_param_text(2, "a;b");
    support::set_param_text(3, "c;d");
    support::set_param_text(4, "e;f");
    for (std::string_view name : terminal::macro_names()) {
        const std::string plain = expand(std::string(name));
        std::string shell(name);
        terminal::expand_macros_for_shell(shell);
        if (plain.find(';') != std::string::npos)
            EXPECT_EQ(shell, terminal::shell_escaped(plain)) << name;
        else
            EXPECT_EQ(shell, plain) << name;
    }
}

// ---- The fast search against the plain rules ----

const char* const kAllNames[] = {
    "$DISP-", "$2$", "$3$", "$4$", "$5W$", "$6W$", "$7L$", "$8S$", "$C$", "$B$", "$N$", "$R$", "$@$",
    "$FIRST$", "$SCRATCH$", "$MAIL$", "$SYSOP$", "$NAME$", "$CONF$", "$TIME$", "$NODE$", "$CONFNUM$",
    "@BOARDNAME@", "@BYTELIMIT@", "@BYTESLEFT@", "@CITY@", "@DATAPHONE@", "@DAYBYTES@", "@DLBYTES@",
    "@DLFILES@", "@EXPDATE@", "@FIRST@", "@HOMEPHONE@", "@INCONF@", "@LASTDATEON@", "@LASTTIMEON@",
    "@NUMCALLS@", "@NUMTIMESON@", "@SECURITY@", "@SYSDATE@", "@SYSTIME@", "@TIMELEFT@", "@TIMELIMIT@",
    "@TIMEUSED@", "@UPBYTES@", "@UPFILES@", "@USER@", "$LASTMSGNO$", "$MSGCOUNT$", "$YES$", "$NO$",
    "@EVENT@", "$RED$", "$GREEN$", "$YELLOW$", "$BLUE$", "$MAGENTA$", "$CYAN$", "$WHITE$", "$GRAY$",
    "$DEFAULT$", "@CLS@", "$CLREOL$", "$NONSTOP$", "@MORE@", "$IFMEMBER-", "$PLAY$", "@X", "@BEEP@",
    "@BPS@", "@HOTKEYS@", "@CHATPAGE@", "@EARNBYTES@", "@HIMSGREAD@", "@LUSER@",
};

// Random mixes of names, broken names, @X codes good and bad, and loose
// '$' and '@' characters.
std::string generated_text(std::mt19937& rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::string code_chars = "0123456789ABCDEFabcfGX:@$";
    const char* const loose[] = {"$", "@", "@@", "$$", "x", " ", "ab", "12", "@x1F", "$IFMEMBER-",
                                 "$IFMEMBER-3$", "$IFMEMBER-0$", "$IFMEMBER-12", "@X", "@BEEP", "USER@"};
    std::string text;
    int parts = 1 + pick(40);
    for (int i = 0; i < parts; ++i) {
        switch (pick(6)) {
            case 0:
            case 1: {
                std::string name = kAllNames[pick(static_cast<int>(std::size(kAllNames)))];
                if (name == "@MORE@" && pick(8) != 0) name = "@MOR";  // keep most texts alive
                text += name;
                break;
            }
            case 2: {
                std::string name = kAllNames[pick(static_cast<int>(std::size(kAllNames)))];
                text += name.substr(0, 1 + static_cast<std::size_t>(pick(static_cast<int>(name.size()))));
                break;
            }
            case 3:
                text += "@X";
                text += code_chars[static_cast<std::size_t>(pick(static_cast<int>(code_chars.size())))];
                if (pick(4) != 0) text += code_chars[static_cast<std::size_t>(pick(16))];
                break;
            case 4:
                text += loose[pick(static_cast<int>(std::size(loose)))];
                break;
            default:
                text += std::string(static_cast<std::size_t>(pick(6)), static_cast<char>('a' + pick(26)));
                break;
        }
    }
    return text;
}

struct Outcome {
    std::string text;
    std::string sent;
    std::string last_colour;
    std::string slot2;
    int16_t line_counter;
    uint16_t saved_attribute;
    bool cursor_moved;
    bool operator==(const Outcome&) const = default;
};

Outcome run_expansion(const std::string& text, bool fast) {
    terminal::current_line.clear();
    terminal::last_colour.clear();
    terminal::line_counter = 3;
    terminal::saved_attribute = 0x17;
    terminal::text_attribute = 0x4E;
    terminal::cursor_moved = true;
    support::set_param_text(2, "slot-$3$-@USER@");
    std::string work = text;
    if (fast)
        terminal::expand_macros(work);
    else
        terminal::expand_macros_plain(work);
    return {work, terminal::current_line, terminal::last_colour, support::param_text(2),
            terminal::line_counter, terminal::saved_attribute, terminal::cursor_moved};
}

// The fast expansion and the passes on the same text must agree; gives the
// passes' outcome. context says what else the case had.
Outcome expect_fast_as_plain(const std::string& text, const std::string& context = "") {
    Outcome plain = run_expansion(text, false);
    Outcome fast = run_expansion(text, true);
    EXPECT_EQ(fast, plain) << text << context << "\nplain: " << plain.text << "\nfast: " << fast.text;
    return plain;
}

TEST_F(MacrosTest, FastSearchGivesTheSameAsThePlainRules) {
    platform::use_fake_clock({2024, 3, 7, 14, 5, 0, 0});
    support::caller.caller_name = "@CITY@ $YES$ @X1F@USER@";
    support::set_text(user_record.bytes, users::city, "@X0F@X1F$RED$@BEEP@@LUSER@");
    support::set_text(pcb_sys.bytes, pcbsys::open_rate, "11520");
    support::set_u8(user_record.bytes, users::page_length, 22);
    support::set_param_text(3, "@USER@$2$");
    support::set_param_text(4, "$4$$4$");
    std::mt19937 rng(20240307);
    int expanded = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string text = generated_text(rng);
        // Long texts too: names then meet the 255-character cut, before and
        // during the expansion.
        if (i >= 2500)
            while (text.size() < 200 + static_cast<std::size_t>(i % 80)) text += generated_text(rng);
        terminal::graphics_on = (i % 2) == 0;
        support::pcb_dat_read = (i % 3) != 0;
        Outcome plain = run_expansion(text, false);
        Outcome fast = run_expansion(text, true);
        ASSERT_EQ(fast, plain) << "text: " << text << "\nplain: " << plain.text << "\nfast: " << fast.text;
        if (plain.text != text) ++expanded;
    }
    EXPECT_GT(expanded, 3200);  // the texts really exercise the expansion
    platform::use_real_clock();
}

}  // namespace

namespace {

// Lines of colour codes only take their own way: they must still come out
// as the passes give them, the colour last sent and the saved attribute too.
TEST_F(MacrosTest, ColourCodeLinesComeOutAsThePassesGiveThem) {
    std::string long_line;  // grows past 255 and cuts a code short
    for (int n = 0; n < 60; ++n) long_line += "ab@X" + std::string(1, "0123456789ABCDEF"[n % 16]) + "C";
    const std::string cases[] = {
        "@X03@X00@X02-P@XFF-@X02 end",  // @X00 comes to nothing: @X02 moves onto its place, @XFF comes first
        "@X03@X00@X02-P@X1E-@X02 end",  // ... the same without @XFF
        "@X00@X00@X1F@X2E x @X1F@X00@X3D",
        "a@X00b@X0Fc@X00",
        "@X01@X02@X03@X04@X05@X06@X07@X01@X08 one after the other",
        "@X1F" + std::string(44, '-') + "@X1F@X1F@X1F@X1F@X1F@X1F@X1F@X1F@X1F@X1F@X1F",  // eleven of one code
        long_line,
        "@X0F plain @X70 text @X0F again",
        "@X1@X2F",  // a short one
        // grows to the limit within the text after its last code that fits; a code beyond
        "@X9E@X9E@X9E@X9E@X9E@X9E@X9E@X9E@X9E@X9E" + std::string(100, '-') + "after the last code @X2E",
    };
    // Codes that grow the line so far that what stands after them is cut
    // away: a name there is still taken by the passes before the cut, a
    // code there still counts.
    std::string grown;
    for (int n = 0; n < 30; ++n) grown += "@X1" + std::string(1, "0123456789ABCDEF"[n % 16]) + "ab";
    const std::string past_the_limit[] = {
        grown + "@LUSER@ end",
        grown + "@CLS@ end",  // taken before the codes, while it still stands in the line
        grown + "@X00 end",
        grown + "@XFF end",
        grown + "@X10@X10@X10@X10@X10@X10@X10@X10@X10 end",  // the eleventh use of @X10 stands past the limit
    };
    for (bool graphics : {true, false}) {
        terminal::graphics_on = graphics;
        for (const std::string& text : past_the_limit) {
            expect_fast_as_plain(text, graphics ? " with graphics" : " without graphics");
        }
        for (const std::string& text : cases) {
            expect_fast_as_plain(text, graphics ? " with graphics" : " without graphics");
        }
    }
}

// Names that form only once a value stands next to the end of another
// name, or to what follows a later one: a line expanded in one sweep must
// still come out as the passes give it.
TEST_F(MacrosTest, NamesFormingAcrossValuesComeOutAsThePassesGiveThem) {
    struct Formed {
        const char* city;
        const char* text;
    };
    const Formed cases[] = {
        {"NAME", "@USER@BOARD@CITY@@X07 end"},  // the end of @USER@ starts @BOARDNAME@
        {"X1F", "@USER@@CITY@ end"},            // ... or an @X code
        {"BOARD", "@TIMELEFT@ @USER@@CITY@NAME@X07"},
        {"IF", "$CONF$@CITY@MEMBER-0 x"},       // the end of $CONF$ starts $IFMEMBER-
        {"", "@USER@@CITY@X0E @X1F"},           // an empty value joins the two sides
        {"plain", "@X1F@USER@@CITY@$NAME$@X0E"},
    };
    support::caller.caller_name = "MARTA LINDQVIST";
    support::pcb_dat_read = true;
    for (bool graphics : {true, false}) {
        terminal::graphics_on = graphics;
        for (const Formed& c : cases) {
            support::set_text(user_record.bytes, users::city, c.city);
            expect_fast_as_plain(c.text, std::string(" with city ") + c.city);
        }
    }
}

// An @X00 among other names: it saves the attribute and comes to nothing,
// so that a code the line then brings onto its place is taken a pass later,
// and sets the colour last sent after the others.
TEST_F(MacrosTest, CodesComingToNothingAmongNamesComeOutAsThePassesGiveThem) {
    support::caller.caller_name = "MARTA LINDQVIST";
    support::set_text(user_record.bytes, users::city, "");
    support::pcb_dat_read = true;
    // Entries the passes take before the codes, each starting a new pass.
    const std::string before_codes =
        "$6W$$7L$$8S$$N$$CONF$$TIME$$CONFNUM$@BYTELIMIT@@BYTESLEFT@@DLFILES@@NUMCALLS@@NUMTIMESON@"
        "@SECURITY@@TIMELEFT@@TIMELIMIT@@UPFILES@$LASTMSGNO$$MSGCOUNT$";
    const std::string cases[] = {
        "@USER@ @X00@X1F end @X2E",            // @X1F comes onto the place of @X00: taken last
        "@X00@INCONF@@X1F x @X2E",             // ... once the empty value between is put in
        "@X00@CITY@@X1F x @X2E @USER@",        // an empty caller's value too
        "@X00@BPS@@X1F x @X2E",                // a name the passes take after the codes stands between
        "@X00 @INCONF@@X1F x @X2E",            // text between
        "@X00@X00@X1F@X2E @USER@ @X1F",        // a second @X00, and a later place of the code
        "@X1F@USER@@X00",                      // @X00 last
        "@X00@USER@ @XFF",                     // beside @XFF: the order decides what @XFF gives
        "$RED$@X00@USER@",                     // the colour macro's colour stays the last sent
        "$RED$@X00@X1F@USER@",
        before_codes + "@X00@X1F x @X2E",      // the passes have just room for the code taken later
        before_codes + "$YES$@X00@X1F x @X2E", // ... or none: it stays in the line
        "@USER@" + std::string(228, 'a') + "@X00@X1F@X2E",  // grows past the limit
    };
    for (bool graphics : {true, false}) {
        terminal::graphics_on = graphics;
        for (const std::string& text : cases) {
            expect_fast_as_plain(text, graphics ? " with graphics" : " without graphics");
        }
    }
}

// Values that together are longer than the line may grow: the colour set
// and slot 2 filled on the way must be as the passes leave them.
TEST_F(MacrosTest, ValuesLongerTogetherThanTheLimitComeOutAsThePassesGiveThem) {
    support::set_param_text(3, std::string(128, 'c'));
    support::set_param_text(4, std::string(128, 'd'));
    terminal::graphics_on = true;
    for (const char* text : {"$RED$@LUSER@ $3$$4$@X1F", "@X1F$3$ $4$", "$4$$3$"}) {
        EXPECT_EQ(expect_fast_as_plain(text).text.size(), 255u) << text;
    }
}

// Lines that grow past their limit, with names before it, across it and
// beyond it: the passes cut the line after each value they put in, so that a
// name can be cut short, or gone, before its turn.
TEST_F(MacrosTest, LinesGrowingPastTheLimitComeOutAsThePassesGiveThem) {
    support::set_param_text(3, std::string(100, 'c'));
    support::caller.caller_name = "MARTA LINDQVIST";
    terminal::graphics_on = true;
    const std::string a(200, 'a');
    const std::string cases[] = {
        a + "$3$@X1F more",                                     // a code gone before its turn, or not
        "@X1F" + std::string(230, 'a') + "@X2E $3$",            // a value beyond the limit
        "$3$" + std::string(140, 'a') + "@X1F@X2E" + "bbbbb",   // codes reaching the limit
        std::string(243, 'a') + "@X1F$3$",                      // a value across the limit, whole or not at its turn
        std::string(241, 'a') + "@X1F@X3D@USER@",               // a code across it
        "@USER@ " + std::string(180, 'a') + "@X1F @X2E @X1F $3$ @X3D",
        "@X1F" + std::string(244, 'a') + "$3$",                 // cut short at its turn by a value before it
        "@USER@" + std::string(237, 'a') + "@X1F",              // a code cut short: a small x
        std::string(240, 'a') + "@X1F@USER@",
        // values shorter than their names after the cut, colour macros and @LUSER@ found or not
        "@X1F" + std::string(200, 'a') + "$3$@NUMTIMESON@ @SECURITY@ @X2E tail",
        "$3$" + std::string(150, 'a') + "$RED$ more",
        "@USER@" + std::string(243, 'a') + "$RED$",             // cut short before their turn
        "@USER@" + std::string(238, 'a') + "@LUSER@",
        "@LUSER@@USER@" + std::string(230, 'a') + "@X1F@LUSER@",
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(expect_fast_as_plain(text).text.size(), 255u) << text;
    }
    // $2$ reads the slot that @LUSER@ sets, unless @LUSER@ was cut away before its turn.
    const std::string reads_slot = "@USER@" + std::string(236, 'a') + "$2$@LUSER@";
    std::string expanded[2];
    for (int way = 0; way < 2; ++way) {
        support::set_param_text(2, "slot two");
        expanded[way] = reads_slot;
        if (way == 0) terminal::expand_macros(expanded[way]);
        if (way == 1) terminal::expand_macros_plain(expanded[way]);
        expanded[way] += "|" + support::param_text(2);
    }
    EXPECT_EQ(expanded[0], expanded[1]);
}

}  // namespace
