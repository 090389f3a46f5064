/*
 * Drives the failure reporting from the outside and checks what it leaves behind: the lines in
 * "$door.err", the emulated screen, the exit code and the time that passed on the fake clock. The
 * fixture starts the modules in an empty temporary directory and makes the end of the program
 * throw, so that exit_code_of can catch platform::ProgramEnd and hand back its code. Log, clock,
 * screen and the support globals are shared by the whole process. A test that wants a second full
 * report therefore calls support::failure_start in between, and injected faults or replaced system
 * calls are undone before the log is read.
 */
#include "app/startup.h"
#include "support/capture.h"
#include "support/failure.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/system_calls.h"
#include "support/file_access.h"
#include "terminal/local_keyboard.h"
#include "terminal/local_screen.h"
#include "tests/support/file_faults.h"

namespace {

using support::Text;

// ---- Error texts ----

TEST(FailureText, ClassesAndMessages) {
    struct Case {
        int number;
        const char* text;
    };
    // The prefix follows the range of the number, and a number without a text of its own is
    // printed as digits, so 19 gives "DOS: 19". The rows sit on both sides of the range edges (99
    // and 100, 149 and 150, 249 and 250), where an off-by-one would show; zero and negative
    // numbers fall to UNKNOWN.
    const Case cases[] = {
        {2, "DOS: File not found"},
        {17, "DOS: Can't rename across drives"},
        {19, "DOS: 19"},
        {99, "DOS: 99"},
        {100, "I/O: Disk read error"},
        {106, "I/O: Bad numeric format"},
        {149, "I/O: 149"},
        {150, "CRITICAL: Disk is write-protected"},
        {162, "CRITICAL: Hardware failure"},
        {200, "FATAL: Division by zero"},
        {201, "FATAL: Range check"},
        {203, "FATAL: Heap overflow"},
        {209, "FATAL: Error accessing overlay"},
        {249, "FATAL: 249"},
        {0, "UNKNOWN: 0"},
        {250, "UNKNOWN: 250"},
        {-3, "UNKNOWN: -3"},
    };
    for (const Case& c : cases) EXPECT_EQ(support::error_text(c.number), c.text) << c.number;
}

TEST(FailureText, VersionTextFitsTheHeader) {
    // The limit is inclusive: 37 characters pass and 38 fail. The second check is needed because
    // an empty text would satisfy the first.
    EXPECT_LE(std::string(support::kVersionText).size(), 37u);
    EXPECT_FALSE(std::string(support::kVersionText).empty());
}

TEST(FailureRunTime, RunTimeFailureCarriesItsNumber) {
    // A plain return runs into FAIL, and an exception of another type leaves the test body, which
    // gtest reports as a failure too; only a RunTimeFailure with the same number passes.
    try {
        support::run_time_failure(201);
        FAIL() << "did not throw";
    } catch (const support::RunTimeFailure& f) {
        EXPECT_EQ(f.number, 201);
    }
}

// ---- The services that need the whole terminal ----

// A fresh start of every module, headless, on the fake clock, in an empty
// temporary directory.
class FailureFixture : public ::testing::Test {
protected:
    // The steps depend on each other: the old directory is read before chdir, the directory is
    // changed before the start sequence so that relative file names land in it, and the clock is
    // faked before anything in the start sequence can read it.
    void SetUp() override {
        setenv("TAVLORIN_HEADLESS", "1", 1);
        // A KELDEBUG set in the shell that runs the tests would otherwise reach the code under
        // test.
        unsetenv("KELDEBUG");
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_dir_ = cwd;
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/failure_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // This moment shows up again as "03-07-26 09:05" at the head of the log lines; the tests
        // compare against it literally.
        platform::use_fake_clock({2026, 3, 7, 9, 5, 0, 0});
        app::start_sequence({"PCBOARD.CNF", "C:\\PCB", "LOCAL"});
        support::run.program_title = "Tavlorin 3.0";
        // Switched on after the start sequence, so it covers the test bodies and not the start
        // itself.
        platform::end_program_throws(true);
    }

    void TearDown() override {
        platform::end_program_throws(false);
        platform::use_real_clock();
        // If the way back fails, the assertion returns here and the directory is not deleted while
        // it is still the current one.
        ASSERT_EQ(chdir(old_dir_.c_str()), 0);
        std::filesystem::remove_all(dir_);
    }

    // Rows are numbered from 1. The newline after each row means that a searched text is found
    // only when it stands whole on one row, not when it is broken over two.
    static std::string screen_text() {
        std::string all;
        for (int row = 1; row <= terminal::screen_rows(); ++row)
            all += terminal::screen_row_text(row) + "\n";
        return all;
    }

    // The search resumes one character after the last hit, so overlapping hits count: "aa" is
    // found twice in "aaa".
    static int occurrences(const std::string& haystack, const std::string& needle) {
        int n = 0;
        for (std::size_t at = haystack.find(needle); at != std::string::npos;
             at = haystack.find(needle, at + 1))
            ++n;
        return n;
    }

    // A missing log gives an empty list and no failure. The text is split by hand at CR LF, so a
    // lone CR or LF stays inside its line, where the tests can see it.
    static std::vector<std::string> error_log_lines() {
        std::ifstream in("$door.err", std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        std::vector<std::string> lines;
        std::string text = all.str();
        std::size_t start = 0;
        for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(text.substr(start, end - start));
        // After the loop start stands behind the last CR LF. For "a\r\nb\r\n" it moves 0, 3, 6 and
        // equals the size; any rest means an unfinished line. It is an EXPECT because ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_EQ(start, text.size()) << "a line without CR LF";
        return lines;
    }

    // Milliseconds since midnight, in steps of 10. The date is left out, so differences hold only
    // within one day; the fixture's 09:05:00 is 32,700,000, far enough from midnight for the
    // pauses measured here.
    static int64_t clock_ms() {
        const platform::DosDateTime t = platform::clock_now();
        return ((int64_t{t.hour} * 60 + t.minute) * 60 + t.second) * 1000 + t.hundredths * 10;
    }

    // Runs a fatal entry and returns the exit code it ended with.
    template <typename Entry>
    static int exit_code_of(Entry entry) {
        // Relies on end_program_throws(true) from SetUp: the end of the program then arrives here
        // as an exception instead of ending the test process.
        try {
            entry();
        } catch (const platform::ProgramEnd& end) {
            return end.code;
        }
        // The failure is recorded without leaving the function, and -1 matches none of the codes
        // the tests expect, so the caller's comparison fails as well.
        ADD_FAILURE() << "the program did not end";
        return -1;
    }

    std::string old_dir_;
    // An absolute path, as the pattern starts with /tmp, so it can still be removed after the
    // working directory has changed.
    std::string dir_;
};

TEST_F(FailureFixture, FatalErrorLogsPausesAndEndsWith99) {
    const int64_t before = clock_ms();
    EXPECT_EQ(exit_code_of([] { support::fatal_error("X"); }), 99);
    // 150 waits of 100 ms; each ends on the first clock reading (in
    // hundredths) past its end.
    EXPECT_GE(clock_ms() - before, 15000);
    // An overrun of at most one hundredth per wait gives the upper bound: 150 x 110 ms = 16500 ms.
    EXPECT_LE(clock_ms() - before, 16500);

    const std::vector<std::string> lines = error_log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 can match only at the very start, which makes it a "starts with" test.
    EXPECT_EQ(lines[0].rfind("03-07-26 09:05 (", 0), 0u) << lines[0];
    const std::string tail = std::string(" in Tavlorin 3.0 ") + support::kVersionText;
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
    EXPECT_EQ(lines[1], " Error: X");

    const std::string screen = screen_text();
    EXPECT_NE(screen.find(lines[0]), std::string::npos);
    EXPECT_NE(screen.find("Error: X"), std::string::npos);
    EXPECT_NE(screen.find("(15 second delay) Press (Enter): "), std::string::npos);
    // A local run has no line: the caller-side notice is not sent.
    EXPECT_EQ(screen.find("Fatal Error!  Returning to system..."), std::string::npos);
    EXPECT_FALSE(support::run.debug_mode);
}

TEST_F(FailureFixture, ErrorLogGetsTwoLinesPerFailure) {
    EXPECT_EQ(exit_code_of([] { support::fatal_error("first"); }), 99);
    support::failure_start();
    EXPECT_EQ(exit_code_of([] { support::fatal_error("second"); }), 99);
    const std::vector<std::string> lines = error_log_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], " Error: first");
    EXPECT_EQ(lines[3], " Error: second");
}

TEST_F(FailureFixture, HostileCallerNameKeepsTheReportToTwoInertLines) {
    // The header names the caller: a line break, an escape and a macro that
    // clears the screen in the name neither add a line nor reach the log raw.
    support::caller.caller_name = "EVE\r\nFORGED\x1b]0;T\x07@CLS@";
    EXPECT_EQ(exit_code_of([] { support::fatal_error("X"); }), 99);
    const std::vector<std::string> lines = error_log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The cast matters where char is signed: bytes from 128 up would be negative and fail the
    // comparison. The CR LF pairs that end the lines were already removed by the split.
    for (const std::string& line : lines)
        for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 32u) << line;
    // CR and LF become a blank each, hence two blanks after EVE; the escape and the bell character
    // also become one blank each.
    EXPECT_NE(lines[0].find("EVE  FORGED ]0;T "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], " Error: X");
}

TEST_F(FailureFixture, MacroNamesInTheCallerNameStayAsWrittenInTheHeader) {
    support::caller.caller_name = "EVE @MORE@";
    EXPECT_EQ(exit_code_of([] { support::fatal_error("X"); }), 99);
    const std::vector<std::string> lines = error_log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The stamp is 14 characters long; checking it shows that the macro-like name did not disturb
    // the start of the line.
    EXPECT_EQ(lines[0].substr(0, 14), "03-07-26 09:05") << lines[0];
    EXPECT_NE(lines[0].find(" EVE @MORE@ in Tavlorin 3.0"), std::string::npos) << lines[0];
}

TEST_F(FailureFixture, FailureTextIsCutTo128) {
    EXPECT_EQ(exit_code_of([] { support::fatal_error(std::string(200, 'z')); }), 99);
    const std::vector<std::string> lines = error_log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The 128 characters count only the text handed in; the " Error: " in front comes on top of
    // them.
    EXPECT_EQ(lines[1], " Error: " + std::string(128, 'z'));
}

// Another node's report, appended to the shared error log before each write
// this node makes.
ssize_t write_after_another_node(int fd, const void* buffer, std::size_t count) {
    // Goes straight to the operating system, not through the replaced call table. O_APPEND places
    // the line at the end of the file as it is at this moment, between any two writes of the
    // report.
    const int other = ::open("$door.err", O_WRONLY | O_APPEND | O_CREAT, 0644);
    const std::string line = "ANOTHER NODE\r\n";
    EXPECT_EQ(::write(other, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(other);
    // Must be the host's table: platform::system_calls() holds this very function during the test,
    // and calling through it would recurse without end.
    return platform::host_system_calls().write(fd, buffer, count);
}

// Every node appends to the same "$door.err": a report longer than the text
// buffer still reaches it in one piece, whatever other nodes write meanwhile.
TEST_F(FailureFixture, ReportStaysWholeWhileOtherNodesAppend) {
    const platform::SystemCalls saved = platform::system_calls();
    platform::SystemCalls busy = saved;
    busy.write = write_after_another_node;
    platform::set_system_calls(busy);
    const int code = exit_code_of([] { support::fatal_error(std::string(120, 'z')); });
    // Put back before the first assertion, so that a failed one cannot leave the replaced write
    // behind for later tests.
    platform::set_system_calls(saved);
    EXPECT_EQ(code, 99);

    std::vector<std::string> report;
    // A report sent in two pieces would have the foreign line in its middle. The joined line would
    // then differ from "ANOTHER NODE", stay in the list and upset the count or the texts below.
    for (const std::string& line : error_log_lines())
        if (line != "ANOTHER NODE") report.push_back(line);
    ASSERT_EQ(report.size(), 2u);
    EXPECT_NE(report[0].find(" in Tavlorin 3.0 "), std::string::npos) << report[0];
    EXPECT_EQ(report[1], " Error: " + std::string(120, 'z'));
}

// A disk too full for the error log's lines: the report still goes on to the
// caller log, the caller's notice and the sysop's pause; the failed write of
// the error log is not taken for a failure of the caller log's or the capture
// file's own writes, which only filled their buffers.
TEST_F(FailureFixture, ErrorLogOnAFullDiskDoesNotCutTheReportShort) {
    for (bool capturing : {false, true}) {
        support::failure_start();
        // The second round would otherwise find the first round's entry at the start of the file
        // and pass without writing one.
        std::remove("CALLER");
        support::pcb_dat.caller_log_path = "CALLER";
        support::work_names.capture_file = "CAPTURE.TXT";
        // The short circuit keeps capture_open from being called in the first round; the assertion
        // after it makes sure that the second round really captures.
        support::run.debug_mode = capturing && support::capture_open();
        ASSERT_EQ(support::run.debug_mode, capturing);
        support::install_exit_hook();
        platform::clear_faults();
        platform::inject_fault(platform::FileCall::write, 1, ENOSPC);  // the error log's lines
        const int64_t before = clock_ms();
        const int code = exit_code_of([] { support::exit_hook(203); });
        platform::clear_faults();
        EXPECT_EQ(code, 99);
        EXPECT_GE(clock_ms() - before, 15000) << capturing;
        std::ifstream log("CALLER", std::ios::binary);
        std::stringstream entries;
        entries << log.rdbuf();
        EXPECT_EQ(entries.str().rfind("      Runtime error: FATAL: Heap overflow", 0), 0u) << entries.str();
    }
}

TEST_F(FailureFixture, UnwritableErrorLogIsSkipped) {
    // Permission bits would not stop a run as root, whereas opening a directory for writing fails
    // for every user.
    ASSERT_EQ(mkdir("$door.err", 0700), 0);  // a directory cannot be appended to
    EXPECT_EQ(exit_code_of([] { support::fatal_error("X"); }), 99);
    EXPECT_NE(screen_text().find("Error: X"), std::string::npos);
}

TEST_F(FailureFixture, WaitingLocalKeyEndsThePauseAtOnce) {
    // The fatal path's own output moves a key per text into the key queue;
    // enough keys remain waiting at the keyboard for the pause to see.
    terminal::inject_local_keys(std::string(40, '\r'));
    const int64_t before = clock_ms();
    EXPECT_EQ(exit_code_of([] { support::fatal_error("X"); }), 99);
    // Exactly zero, so the keyboard must be looked at before the first 100 ms wait and not after
    // it.
    EXPECT_EQ(clock_ms() - before, 0);
    EXPECT_TRUE(terminal::local_key_waiting());  // the key is not taken
}

// The BBS closing the node (SIGHUP, SIGTERM) during the pause: the door ends
// at once, with the report written, instead of outlasting the BBS's patience.
TEST_F(FailureFixture, HangUpRequestEndsThePause) {
    for (int signal_number : {SIGHUP, SIGTERM}) {
        // The handlers have to be in place before raise, as the default action of both signals
        // ends the process.
        platform::install_signal_handlers();
        ASSERT_EQ(raise(signal_number), 0);
        const int64_t before = clock_ms();
        EXPECT_EQ(exit_code_of([] { support::fatal_error("X"); }), 99);
        // The request outlives the report, so it is cleared here; otherwise the next round would
        // begin with a hang-up already pending.
        platform::clear_hangup_request();
        EXPECT_LT(clock_ms() - before, 1000) << signal_number;
        EXPECT_NE(screen_text().find("(15 second delay) Press (Enter): "), std::string::npos);
        support::failure_start();
    }
    // Two signals with two lines each: cutting the pause short costs nothing of the report.
    EXPECT_EQ(error_log_lines().size(), 4u);
}

TEST_F(FailureFixture, CantOpenNamesTheCodeAndTheLastFile) {
    // The result is ignored. The call is made for the file name it records, which fatal_cant_open
    // adds to the message although it is given only the number.
    support::dos_open("C:\\PCB\\PCBOARD.DAT", support::kOpenRead);
    EXPECT_EQ(exit_code_of([] { support::fatal_cant_open(108); }), 99);
    const std::vector<std::string> lines = error_log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], " Error: [108] Can't open: C:\\PCB\\PCBOARD.DAT");
}

TEST_F(FailureFixture, ExitHookReportsTheRunTimeFailureOnce) {
    support::install_exit_hook();
    EXPECT_EQ(exit_code_of([] { support::exit_hook(201); }), 99);
    // The hook takes itself out, so a second failure cannot start the same report again.
    EXPECT_FALSE(support::exit_hook_installed());
    const std::vector<std::string> lines = error_log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], " Runtime error: FATAL: Range check PC=0000:0000");
}

TEST_F(FailureFixture, ExitHookAgainWhileItRunsEndsAtOnce) {
    support::install_exit_hook();
    EXPECT_EQ(exit_code_of([] { support::exit_hook(201); }), 99);
    // The hook has been used up by a report that never finished.
    const int64_t before = clock_ms();
    EXPECT_EQ(exit_code_of([] { support::exit_hook(203); }), 99);
    EXPECT_EQ(clock_ms() - before, 0);
    // Still the two lines of the first report: the second call ends with 99 but logs nothing.
    EXPECT_EQ(error_log_lines().size(), 2u);
}

TEST_F(FailureFixture, WithoutTheHookTheRunTimeReportsItself) {
    // With no hook installed the failure number itself becomes the exit code, and no error log is
    // made.
    EXPECT_EQ(exit_code_of([] { support::exit_hook(201); }), 201);
    EXPECT_FALSE(std::ifstream("$door.err").good());
}

TEST_F(FailureFixture, CountInputErrorLetsTheCallerGoAtTheLimit) {
    // A limit of zero or less sets the count to 0 and is not counted itself, which is why 19 calls
    // afterwards give exactly 19.
    support::count_input_error(0);
    for (int i = 0; i < 19; ++i) support::count_input_error(20);
    EXPECT_EQ(support::input_error_count(), 19);
    EXPECT_FALSE(support::run.dump_user);
    EXPECT_EQ(screen_text().find("Excessive Input Errors!"), std::string::npos);

    // The twentieth error reaches the limit of 20, which is enough; the count need not exceed it.
    support::count_input_error(20);
    EXPECT_TRUE(support::run.dump_user);
    EXPECT_EQ(occurrences(screen_text(), "Excessive Input Errors!"), 1);

    support::count_input_error(20);  // the count is not reset: it logs again
    EXPECT_EQ(support::input_error_count(), 21);
    EXPECT_EQ(occurrences(screen_text(), "Excessive Input Errors!"), 2);

    support::count_input_error(-1);
    EXPECT_EQ(support::input_error_count(), 0);
}

TEST_F(FailureFixture, CheckCommandLength) {
    // The fixed part has 11 characters, so 114 times 'c' makes 125, the longest command that is
    // kept unchanged. One more makes 126, which is refused.
    Text fits = "/e:1000 /c " + Text(125 - 11, 'c');
    ASSERT_EQ(fits.size(), 125u);
    const Text kept = fits;
    support::check_command_length(fits);
    EXPECT_EQ(fits, kept);
    EXPECT_EQ(screen_text().find("WARNING"), std::string::npos);

    Text too_long = "/e:1000 /c " + Text(126 - 11, 'c');
    support::check_command_length(too_long);
    // The command is emptied in the caller's own variable, so the too long line cannot be run by
    // mistake.
    EXPECT_EQ(too_long, "");
    const std::string screen = screen_text();
    const std::size_t warning = screen.find("WARNING: COMMAND LINE TOO LONG!");
    // Only the beginning is searched for, since a command of this length may be broken over
    // several rows and would then hold a newline in screen_text.
    const std::size_t line = screen.find("/e:1000 /c ccc");
    const std::size_t advice = screen.find("PLEASE RE-CONFIGURE TO USE SHORTER DIRECTORY NAMES.");
    ASSERT_NE(warning, std::string::npos);
    ASSERT_NE(line, std::string::npos);
    ASSERT_NE(advice, std::string::npos);
    EXPECT_LT(warning, line);
    EXPECT_LT(line, advice);
}

TEST_F(FailureFixture, DiagOutputWritesALineToTheLocalScreen) {
    support::diag_output("first diagnostic");
    support::diag_output("second diagnostic");
    EXPECT_EQ(terminal::screen_row_text(1).rfind("first diagnostic", 0), 0u);
    EXPECT_EQ(terminal::screen_row_text(2).rfind("second diagnostic", 0), 0u);
}

TEST_F(FailureFixture, DiagOutputGoesToTheCaptureFileWhileDebugging) {
    support::work_names.capture_file = "CAPTURE.TXT";
    support::run.debug_mode = true;
    ASSERT_TRUE(support::capture_open());
    support::diag_output("to the capture");
    // Closed before reading, so that buffered text is in the file.
    support::capture_close();
    support::run.debug_mode = false;
    EXPECT_EQ(screen_text().find("to the capture"), std::string::npos);
    std::ifstream in("CAPTURE.TXT", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_NE(all.str().find("to the capture\r\n"), std::string::npos);
}

TEST_F(FailureFixture, FailureInsideTheHooksReportEndsAtOnce) {
    support::work_names.capture_file = "CAPTURE.TXT";
    support::run.debug_mode = true;
    ASSERT_TRUE(support::capture_open());
    support::install_exit_hook();
    // The error log's write goes out; every later write (the capture) fails.
    platform::clear_faults();
    // Counting starts at write 2, so the error log's single write passes and the capture's first
    // flush is refused, as is every write after it.
    platform::inject_fault(platform::FileCall::write, 2, 28 /* ENOSPC */, platform::kFaultForever);
    const int64_t before = clock_ms();
    EXPECT_EQ(exit_code_of([] { support::exit_hook(201); }), 99);
    platform::clear_faults();
    EXPECT_LT(clock_ms() - before, 15000);
    // The second failure arises inside the report and ends the program before the pause is
    // reached, with the two log lines already on disk.
    EXPECT_EQ(screen_text().find("(15 second delay)"), std::string::npos);
    EXPECT_EQ(error_log_lines().size(), 2u);
}

}  // namespace
