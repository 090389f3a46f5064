// The output pipeline: what the caller, the capture file, the printer, the
// local screen and the caller log receive.
#include <gtest/gtest.h>

#include "test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "platform/system_calls.h"
#include "support/capture.h"
#include "support/file_access.h"
#include "terminal/local_keyboard.h"
#include "terminal/colours.h"
#include "terminal/display_file.h"
#include "terminal/key_input.h"
#include "terminal/local_screen.h"
#include "terminal/macros.h"
#include "terminal/output.h"

namespace {

// Everything sent goes to the debug capture file as well, byte for byte, so
// the capture shows exactly what the caller's line would get.
class OutputPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TAVLORIN_HEADLESS", "1", 1);
        platform::use_fake_clock({2026, 12, 22, 10, 0, 0, 0});
        unsetenv("KELTRNS");
        dir_ = scratch_.path;
        terminal::local_screen_start();
        support::file_access_start();
        lifecycle::records_start();
        lifecycle::system_files_start();
        terminal::output_start();
        terminal::macros_start();
        terminal::colours_start();
        terminal::key_input_start();
        support::run = support::RunValues{};
        support::work_names.capture_file = dir_ + "/capture.out";
        support::run.debug_mode = support::capture_open();
        ASSERT_TRUE(support::run.debug_mode);
    }
    void TearDown() override {
        support::capture_close();
        support::run.debug_mode = false;
        platform::use_real_clock();
    }
    std::string sent() {
        support::capture_close();
        std::string bytes = test_support::read_file(dir_ + "/capture.out");
        support::capture_open();
        return bytes;
    }
    void set_switch(support::Field f, const char* value) {
        support::set_text(support::pcb_sys.bytes, f, value);
    }
    test_support::ScratchDir scratch_;
    std::string dir_;
};

// The capture is read while the door still runs (or after it was killed):
// what was sent is in the file, the prompt the door waits at included.
TEST_F(OutputPipeline, EachTextIsInTheCaptureOnceItIsSent) {
    terminal::display_line("HELLO");
    terminal::display("Press any key to continue...");
    EXPECT_EQ(test_support::read_file(dir_ + "/capture.out"), "HELLO\r\nPress any key to continue...");
}

TEST_F(OutputPipeline, DisplayLineSendsTheWordAndALineEnd) {
    terminal::display_line("HELLO");
    EXPECT_EQ(sent(), "HELLO\r\n");
    EXPECT_EQ(terminal::current_line, "\n");
    EXPECT_EQ(terminal::line_counter, 1);
    EXPECT_EQ(terminal::screen_row_text(1).substr(0, 6), "HELLO ");
    EXPECT_EQ(terminal::cursor_row(), 2);
}

TEST_F(OutputPipeline, BellOnlyTextFollowsTheCallerAlarm) {
    set_switch(support::pcbsys::caller_alarm, " 0");
    terminal::output_raw("AB");
    terminal::output_bell();
    EXPECT_EQ(sent(), "AB\a");  // the caller still hears it
    EXPECT_EQ(terminal::current_line, "AB");

    set_switch(support::pcbsys::caller_alarm, "-1");
    terminal::output_bell();
    EXPECT_EQ(terminal::current_line, "AB\a");
}

TEST_F(OutputPipeline, LocalDisplayOffStillSendsEverything) {
    set_switch(support::pcbsys::display_on, " 0");
    terminal::display_line("QUIET");
    EXPECT_EQ(sent(), "QUIET\r\n");
    EXPECT_EQ(terminal::screen_row_text(1), std::string(80, ' '));
}

TEST_F(OutputPipeline, CarriageReturnFirstEmptiesTheCurrentLine) {
    terminal::output_raw("PROMPT: ");
    terminal::output_raw("\rNEW");
    EXPECT_EQ(terminal::current_line, "");
    terminal::output_raw("X");
    EXPECT_EQ(terminal::current_line, "X");
}

TEST_F(OutputPipeline, CurrentLineIsCutAt255) {
    terminal::output_raw(std::string(200, 'a'));
    terminal::output_raw(std::string(200, 'b'));
    EXPECT_EQ(terminal::current_line.size(), 255u);
}

TEST_F(OutputPipeline, LocalCtrlKAbortsAfterTheCurrentText) {
    terminal::inject_local_keys("\x0b");
    terminal::output_raw("FIRST");
    EXPECT_EQ(terminal::line_counter, 9000);
    terminal::output_raw("NEXT");
    EXPECT_EQ(sent(), "FIRST^K\r\nNEXT");
    EXPECT_EQ(terminal::line_counter, 2001);
}

TEST_F(OutputPipeline, ALongListingIsNotAnAbortButCtrlKIs) {
    std::string lines;
    for (int i = 1; i <= 8500; ++i) lines += "line " + std::to_string(i) + "\r\n";
    test_support::write_file(dir_ + "/long.txt", lines);
    set_switch(support::pcbsys::display_on, " 0");
    ASSERT_TRUE(terminal::show_display_file(dir_ + "/long.txt"));
    std::string all = sent();
    // Counted past 2000 and past 8000, still shown, and no abort appears.
    EXPECT_NE(all.find("line 8500\r\n"), std::string::npos);
    EXPECT_EQ(all.find("^K"), std::string::npos);
    EXPECT_EQ(terminal::line_counter, 8000);

    uint32_t aborts = terminal::abort_count();
    EXPECT_FALSE(terminal::output_aborted_since(aborts));
    terminal::inject_local_keys("\x0b");
    terminal::output_raw("x");
    EXPECT_TRUE(terminal::output_aborted_since(aborts));  // requested, not yet shown
    terminal::output_raw("y");
    EXPECT_TRUE(terminal::output_aborted_since(aborts));  // shown
    terminal::line_counter = 1;  // a prompt shown again ends the abort
    EXPECT_FALSE(terminal::output_aborted_since(aborts));
}

// The edges of the ranges that are states: a count one off would let a
// stopped listing go on or take a long listing for an abort.
TEST_F(OutputPipeline, LineCounterStatesAtTheirEdges) {
    struct Case {
        int16_t count;
        bool stopped;
        bool aborted;
        bool requested;
    };
    const Case cases[] = {
        {-30000, false, false, false}, {999, false, false, false},  {1000, true, false, false},
        {1999, true, false, false},    {2000, false, true, false},  {8000, false, true, false},
        {8001, false, true, true},     {9000, false, true, true},
    };
    for (const Case& c : cases) {
        terminal::line_counter = c.count;
        EXPECT_EQ(terminal::listing_stopped(), c.stopped) << c.count;
        EXPECT_EQ(terminal::output_aborted(), c.aborted) << c.count;
        EXPECT_EQ(terminal::abort_requested(), c.requested) << c.count;
    }
}

TEST_F(OutputPipeline, LocalKeysDuringOutputAreQueued) {
    terminal::inject_local_keys("ab");
    terminal::output_raw("x");
    terminal::output_raw("");  // even an empty text polls the keyboard
    EXPECT_EQ(terminal::local_key_queue, "ab");
    terminal::inject_local_keys("\xe3");  // 227 is the line's lost-carrier value
    terminal::output_raw("y");
    EXPECT_EQ(terminal::local_key_queue, "ab");
}

// More typed ahead than the queue holds (a paste into a chat, whose echo
// is output): the rest waits on the keyboard, in order; a ^K behind a full
// queue still aborts at once.
TEST_F(OutputPipeline, KeysBeyondAFullQueueWaitOnTheKeyboard) {
    std::string typed;
    for (int i = 0; i < 300; ++i) typed.push_back(static_cast<char>('a' + i % 26));
    terminal::inject_local_keys(typed);
    for (int i = 0; i < 300; ++i) terminal::output_raw("x");
    EXPECT_EQ(terminal::local_key_queue, typed.substr(0, 255));
    std::string rest;
    while (terminal::local_key_waiting()) rest.push_back(static_cast<char>(terminal::local_read_key()));
    EXPECT_EQ(rest, typed.substr(255));

    terminal::inject_local_keys("pq\x0b" "r");
    terminal::output_raw("x");
    EXPECT_EQ(terminal::line_counter, 9000);  // the abort request
    EXPECT_EQ(terminal::local_key_queue, "");
    rest.clear();
    while (terminal::local_key_waiting()) rest.push_back(static_cast<char>(terminal::local_read_key()));
    EXPECT_EQ(rest, "r");
}

TEST_F(OutputPipeline, TranslationTraceShowsTextsOfThreeOrMore) {
    setenv("KELTRNS", "On", 1);
    terminal::output_start();  // the environment is read at start
    terminal::display_raw("ab");
    terminal::display_raw("abc");
    unsetenv("KELTRNS");
    EXPECT_EQ(sent(), "ab{abc}\r\nabc");
}

TEST_F(OutputPipeline, EraseLineWithoutGraphicsBlanksPromptAndAnswer) {
    terminal::graphics_on = false;
    terminal::new_line();
    terminal::output_raw(std::string(20, 'p'));
    std::string before = sent();
    terminal::erase_line(12);
    EXPECT_EQ(sent().substr(before.size()), "\r" + std::string(33, ' ') + "\r");
}

TEST_F(OutputPipeline, EraseLineWithGraphicsClearsToTheEnd) {
    terminal::graphics_on = true;
    terminal::output_raw("prompt");
    std::string before = sent();
    terminal::erase_line(5);
    EXPECT_EQ(sent().substr(before.size()), "\r\x1b[K\x1b[0m");
}

TEST_F(OutputPipeline, CallerLogEntriesAreExactly62CharactersAndCrLf) {
    support::pcb_dat.caller_log_path = dir_ + "/CALLER";
    terminal::log_line(std::string(70, 'x'));
    terminal::log_line("");
    terminal::log_message("Carrier Lost ...", false);
    std::string log = test_support::read_file(dir_ + "/CALLER");
    ASSERT_EQ(log.size(), 3u * 64u);
    EXPECT_EQ(log.substr(0, 64), std::string(62, 'x') + "\r\n");
    EXPECT_EQ(log.substr(64, 64), std::string(62, ' ') + "\r\n");
    EXPECT_EQ(log.substr(128, 22), "      Carrier Lost ...");
}

TEST_F(OutputPipeline, CallerLogEntryFromAHostileNameStaysOneInertLine) {
    // A name with a line break, a raw escape and a clear-screen macro that the
    // expansion brings in: the entry is still one 62-character line with no
    // control byte in it.
    support::pcb_dat.caller_log_path = dir_ + "/CALLER";
    support::caller.caller_name = "EVE\r\nFAKE\x1b[2J@CLS@";
    terminal::log_line(" $NAME$ Off Abnormally");
    std::string log = test_support::read_file(dir_ + "/CALLER");
    ASSERT_EQ(log.size(), 64u) << log;
    EXPECT_EQ(log.substr(62), "\r\n");
    for (char c : log.substr(0, 62)) EXPECT_GE(static_cast<unsigned char>(c), 32u) << log;
    EXPECT_EQ(log.substr(0, 14), " EVE  FAKE [2J") << log;
    EXPECT_NE(log.find(" Off Abnormally"), std::string::npos) << log;
}

// A name holding macro names: the entry shows it as written; nothing of it
// acts (an empty entry, a pause on the caller's line, a bell).
TEST_F(OutputPipeline, CallerLogEntryKeepsMacroNamesOfANameAsWritten) {
    support::pcb_dat.caller_log_path = dir_ + "/CALLER";
    for (const char* name : {"EVE @MORE@", "EVE @WAIT@", "EVE @BEEP@$NONSTOP$", "EVE @X1F$RED$@USER@"}) {
        SCOPED_TRACE(name);
        test_support::write_file(dir_ + "/CALLER", "");
        const std::size_t earlier = sent().size();
        terminal::line_counter = 3;
        support::caller.caller_name = name;
        terminal::inject_local_keys("\r");  // what a pause would take
        terminal::log_line("@SYSDATE@ $NAME$ Off Abnormally");
        EXPECT_TRUE(terminal::local_key_waiting()) << "a key was taken";
        terminal::local_keyboard_start();
        const std::string log = test_support::read_file(dir_ + "/CALLER");
        EXPECT_EQ(log.substr(8), " " + std::string(name) + " Off Abnormally" +
                                     std::string(62 - 8 - 1 - std::strlen(name) - 15, ' ') + "\r\n");
        EXPECT_EQ(sent().size(), earlier) << "sent to the caller";
        EXPECT_EQ(terminal::line_counter, 3);
    }
}

TEST_F(OutputPipeline, LogMessageShownGoesToTheCallerInWhite) {
    terminal::graphics_on = true;
    support::pcb_dat.caller_log_path.clear();
    terminal::log_message("Carrier Lost ...", true);
    EXPECT_EQ(sent(), "\x1b[0;1;37mCarrier Lost ...\r\n");
}

TEST_F(OutputPipeline, MissingCallerLogIsSkippedButThePrinterStillPrints) {
    std::string printer = dir_ + "/printer.out";
    test_support::write_file(printer, "");
    setenv("LPT1", printer.c_str(), 1);
    support::pcb_dat.printer_port = 1;
    support::pcb_dat.caller_log_path.clear();
    set_switch(support::pcbsys::printer_on, "-1");
    terminal::log_line("PRINTED");
    EXPECT_EQ(test_support::read_file(printer), "PRINTED\r\n");

    support::pcb_dat.caller_log_path = dir_ + "/no/such/dir/CALLER";
    terminal::log_line("LOST");  // no report, the output goes on
    unsetenv("LPT1");
}

TEST_F(OutputPipeline, APrinterThatFailsStopsPrinting) {
    setenv("LPT2", (dir_ + "/no/such/printer").c_str(), 1);
    support::pcb_dat.printer_port = 2;
    terminal::print_all = true;
    set_switch(support::pcbsys::printer_on, "-1");
    terminal::output_raw("text");
    EXPECT_FALSE(terminal::print_all);
    EXPECT_EQ(support::get_text(support::pcb_sys.bytes, support::pcbsys::printer_on), " 0");
    unsetenv("LPT2");
}

// Prints one text on LPT3 with an alarm as the watchdog (a print that
// blocks would hold the door for ever); true when printing was switched off.
bool stalled_printer_is_switched_off() {
    alarm(10);
    support::pcb_dat.printer_port = 3;
    terminal::print_all = true;
    support::set_text(support::pcb_sys.bytes, support::pcbsys::printer_on, "-1");
    terminal::output_raw("text");
    return !terminal::print_all && support::get_text(support::pcb_sys.bytes, support::pcbsys::printer_on) == " 0";
}

TEST_F(OutputPipeline, APrinterThatTakesNothingTimesOut) {
    // A printer offline or out of paper, or a pipe to a spooler that is not
    // running, takes nothing; the print times out as on DOS.
    for (bool reader_stalls : {false, true}) {
        SCOPED_TRACE(reader_stalls ? "a reader that never reads" : "no reader");
        std::string fifo = dir_ + (reader_stalls ? "/stalled.fifo" : "/unread.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int reader = -1;
        if (reader_stalls) {
            reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            std::string block(4096, 'x');
            while (write(filler, block.data(), block.size()) > 0) {
            }
            close(filler);
        }
        setenv("LPT3", fifo.c_str(), 1);
        EXPECT_EXIT(std::_Exit(stalled_printer_is_switched_off() ? 0 : 1), ::testing::ExitedWithCode(0), "");
        unsetenv("LPT3");
        if (reader >= 0) close(reader);
    }
}

// A busy parallel printer: its driver cannot be watched, so every poll says
// there is room, and every write is refused. Counted refusals stand in for
// one that never ends; past them the printer takes the text.
ino_t busy_printer = 0;
long busy_refusals_left = 0;

ssize_t busy_printer_write(int fd, const void* buffer, std::size_t count) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_ino == busy_printer && busy_refusals_left > 0) {
        --busy_refusals_left;
        errno = EAGAIN;
        return -1;
    }
    return platform::host_system_calls().write(fd, buffer, count);
}

TEST_F(OutputPipeline, ABusyPrinterThatEveryPollCallsReadyTimesOut) {
    std::string printer = dir_ + "/busy.printer";
    test_support::write_file(printer, "");
    struct stat info {};
    ASSERT_EQ(stat(printer.c_str(), &info), 0);
    busy_printer = info.st_ino;
    busy_refusals_left = 1000000;  // far more than a time-out's worth of looks
    setenv("LPT3", printer.c_str(), 1);
    platform::SystemCalls calls = platform::host_system_calls();
    calls.write = busy_printer_write;
    EXPECT_EXIT(
        {
            platform::set_system_calls(calls);
            std::_Exit(stalled_printer_is_switched_off() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("LPT3");
}

}  // namespace

// An art line whose colour codes grow past 255 characters is cut where the
// expansion ends; a colour sequence cut in half there would take the line
// end into it on the sysop's screen, which then runs the rows together.
TEST_F(OutputPipeline, ExpansionCutInsideASequenceLeavesTheLineEndWorking) {
    terminal::graphics_on = true;
    std::string art;
    for (int c = 0; c < 40; ++c) art += "@X" + std::string(1, "01234567"[c % 8]) + "89ABCDEF"[c % 8] + "\xB0\xB1";
    terminal::display_line(art);
    terminal::display_line("NEXT");
    const std::string bytes = sent();
    const std::size_t end = bytes.find("\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string first = bytes.substr(0, end);
    const std::size_t esc = first.rfind('\x1B');
    ASSERT_NE(esc, std::string::npos);
    EXPECT_NE(first.find_first_of("ABCDHJKfmsu", esc), std::string::npos) << "a sequence is left open: " << first.substr(esc);
    EXPECT_EQ(terminal::screen_row_text(2).substr(0, 5), "NEXT ");
    EXPECT_EQ(terminal::cursor_row(), 3);
}

// The same cut, followed by a name in front of it that vanishes (a bell, a
// value shorter than its name): the text ends below the limit, still with
// the sequence the cut left unfinished.
TEST_F(OutputPipeline, ExpansionCutAndShortenedLeavesNoSequenceOpen) {
    terminal::graphics_on = true;
    std::string codes;
    for (int c = 0; c < 40; ++c) codes += "@X" + std::string(1, "123456"[c % 6]) + "89ABCDEF"[c % 8] + "\xDB\xDB";
    const std::string kLines[] = {
        "@BEEP@......." + codes,
        "$CLREOL$" + std::string(240, 'A') + "$RED$x",
    };
    for (const std::string& line : kLines) {
        SCOPED_TRACE(line.substr(0, 10));
        ASSERT_LE(line.size(), 255u);
        terminal::local_screen_start();
        const std::size_t earlier = sent().size();
        terminal::display_line(line);
        terminal::display_line("NEXT");
        const std::string bytes = sent().substr(earlier);
        const std::size_t end = bytes.rfind("\r\nNEXT");
        ASSERT_NE(end, std::string::npos);
        const std::string first = bytes.substr(0, end);
        ASSERT_LT(first.size(), 255u) << "the case must end below the limit";
        const std::size_t esc = first.rfind('\x1B');
        ASSERT_NE(esc, std::string::npos);
        EXPECT_NE(first.find_first_of("ABCDHJKfmsu", esc), std::string::npos) << "a sequence is left open: " << first.substr(esc);
        EXPECT_EQ(terminal::screen_row_text(terminal::cursor_row() - 1).substr(0, 5), "NEXT ");
    }
    // A text that ends with an unfinished sequence of its own keeps it, also
    // one with more parameters than a look at the text's last bytes shows.
    for (const std::string tail : {"\x1B[1;", "\x1B[1;22;33;44;55;66;77;88;9"}) {
        terminal::display("@X1Fab" + tail);
        EXPECT_TRUE(sent().ends_with("ab" + tail)) << tail.substr(1);
    }
    // A text at the limit cut inside a long sequence loses the sequence.
    std::string at_limit = std::string(230, 'x') + "\x1B[";
    while (at_limit.size() < 255) at_limit += at_limit.size() % 2 == 0 ? "1" : ";";
    const std::size_t earlier = sent().size();
    terminal::display(at_limit + "m");
    EXPECT_EQ(sent().substr(earlier), std::string(230, 'x'));
}

// A sysop's screen (KELDUMP, KELCHAT, the logoff screen) of art rows without
// line ends and a SAUCE record after the Ctrl-Z that ends it.
TEST_F(OutputPipeline, DisplayFileShowsLongLinesWholeAndStopsAtCtrlZ) {
    std::string art;
    for (int row = 0; row < 6; ++row) art += "$YELLOW$" + std::string(76, '\xB1') + "@X07";
    test_support::write_file(dir_ + "/dump.ans", art + "\r\nNEXT\r\nEND\x1ASAUCE00 title\x01\x0F\r\nmore");
    ASSERT_TRUE(terminal::show_display_file(dir_ + "/dump.ans"));
    const std::string bytes = sent();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\xB1'), 6 * 76) << "no character lost between texts";
    EXPECT_EQ(bytes.find("$YELLOW$"), std::string::npos);
    EXPECT_EQ(bytes.find("@X"), std::string::npos);
    EXPECT_TRUE(bytes.ends_with("\r\nNEXT\r\nEND\r\n")) << bytes.substr(bytes.size() - 40);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3);
}

// Art without line ends with macros whose names hold a character other than
// capitals and digits, where the first text of the line reaches its limit:
// each goes whole into one text and expands there.
TEST_F(OutputPipeline, LongDisplayLinesKeepEveryMacroNameWhole) {
    struct Case {
        std::size_t before;  // characters in front of the macro
        const char* macro;
        const char* shown;
    };
    const Case kCases[] = {
        {250, "$IFMEMBER-0$", "YES"},
        {253, "$IFMEMBER-0$", "YES"},
        {252, "$@$", "\\$DOOR.NAM"},
        {245, "$@$", "\\$DOOR.NAM"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.macro) + " after " + std::to_string(c.before));
        test_support::write_file(dir_ + "/long.ans", std::string(c.before, 'x') + c.macro + "BBBByyyyyyyyyy\r\nEND\r\n");
        const std::size_t earlier = sent().size();
        ASSERT_TRUE(terminal::show_display_file(dir_ + "/long.ans"));
        const std::string bytes = sent().substr(earlier);
        EXPECT_NE(bytes.find(std::string(c.shown) + "BBBByyyyyyyyyy\r\nEND\r\n"), std::string::npos) << bytes.substr(c.before - 5);
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 'x'), static_cast<long>(c.before));
    }
}
