// The one-liner wall: the shown lines and their colours, the offer, the
// editor, the |NN codes, the preview, the stored file, a caller let go, the
// macros a caller cannot pass on, and several nodes writing at once.
#include "app/oneliners.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include "app/settings.h"
#include "platform/files.h"
#include "screens_fixture.h"
#include "support/capture.h"
#include "support/failure.h"
#include "terminal/colours.h"
#include "terminal/display_file.h"
#include "terminal/key_input.h"
#include "terminal/macros.h"
#include "terminal/output.h"
#include "test_support.h"

namespace {

using screens_test::crlf_lines;

std::string wall_file(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const auto& l : lines) bytes += l + "\r\n";
    return bytes;
}

// "L1" (oldest) to "L50" (newest).
std::vector<std::string> numbered_wall() {
    std::vector<std::string> lines;
    for (int i = 1; i <= 50; ++i) lines.push_back("L" + std::to_string(i));
    return lines;
}

class OnelinerWall : public screens_test::ScreenRun {
protected:
    void SetUp() override {
        ScreenRun::SetUp();
        write("oneliners.dat", wall_file(numbered_wall()));
    }
    void TearDown() override {
        terminal::set_wait_pass_hook(nullptr);
        ScreenRun::TearDown();
    }
    // The wall run to its end; false when it left through door_exit.
    bool run_wall() {
        try {
            app::show_oneliner_wall();
            return true;
        } catch (const platform::ProgramEnd& end) {
            EXPECT_EQ(end.code, 0);
            return false;
        }
    }
    std::vector<std::string> stored() { return crlf_lines(file("oneliners.dat")); }
};

TEST_F(OnelinerWall, ShowsTheNewestLinesOldestFirstInColourBetweenQuotes) {
    terminal::graphics_on = true;
    const std::string grey = terminal::xcode_sequence("@X08");
    const std::string yellow = terminal::xcode_sequence("@X0E");
    keys("n");
    ASSERT_TRUE(run_wall());
    std::string shown = sent();
    std::string expected;
    for (int i = 33; i <= 50; ++i) expected += grey + "\"" + yellow + "L" + std::to_string(i) + grey + "\"\r\n";
    EXPECT_NE(shown.find("\r\n" + expected + "\r\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("L32"), std::string::npos);
    EXPECT_NE(shown.find("O   N   E   L   i   N   E   R   S"), std::string::npos);
    EXPECT_TRUE(shown.ends_with("N\r\n")) << "the answer is echoed";
    EXPECT_EQ(stored(), numbered_wall());
}

TEST_F(OnelinerWall, WithoutQuotesOnlyTheClosingMarkIsShown) {
    app::settings.oneliner_quotes = false;
    app::settings.oneliner_colour_count = 0;
    app::page_lines = 7;
    keys("\r");  // Enter is no
    ASSERT_TRUE(run_wall());
    std::string shown = sent();
    EXPECT_NE(shown.find("\r\nL50\"\r\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("L49"), std::string::npos);
}

TEST_F(OnelinerWall, ColoursAreDrawnFromAllConfiguredPrefixes) {
    terminal::graphics_on = true;
    app::settings.oneliner_colour_count = 2;
    app::settings.oneliner_colours[0] = "@X0A";
    app::settings.oneliner_colours[1] = "@X0C";
    app::page_lines = 50;
    keys("n");
    ASSERT_TRUE(run_wall());
    std::string shown = sent();
    for (const char* code : {"@X0A", "@X0C"}) {
        const std::string prefix = "\"" + terminal::xcode_sequence(code) + "L";
        EXPECT_NE(shown.find(prefix), std::string::npos) << code;
    }
}

TEST_F(OnelinerWall, NoLinesAtSixPageLines) {
    app::page_lines = 6;
    keys("n");
    ASSERT_TRUE(run_wall());
    EXPECT_EQ(sent().find("L50"), std::string::npos);
}

TEST_F(OnelinerWall, OtherKeysAreIgnoredAtTheQuestion) {
    keys("xq7N");
    ASSERT_TRUE(run_wall());
    EXPECT_EQ(stored(), numbered_wall());
}

TEST_F(OnelinerWall, AddingKeepsFiftyLinesAndDropsTheOldest) {
    keys("yHello there\r");
    ASSERT_TRUE(run_wall());
    const std::vector<std::string> wall = numbered_wall();
    std::vector<std::string> expected(wall.begin() + 1, wall.end());
    expected.push_back("Hello there");
    EXPECT_EQ(stored(), expected);
    std::string shown = sent();
    EXPECT_NE(shown.find("Use these codes for color"), std::string::npos);
    EXPECT_NE(shown.find("|15 WHITE"), std::string::npos);
    EXPECT_EQ(shown.find("Is this what you want?"), std::string::npos) << "no code, no preview";
}

TEST_F(OnelinerWall, AThreeLineFileReadsTheMissingLinesAsTheNewest) {
    write("oneliners.dat", wall_file({"first", "second", "third"}));
    keys("ynew\r");
    ASSERT_TRUE(run_wall());
    std::vector<std::string> expected{"second", "third"};
    expected.resize(49);
    expected.push_back("new");
    EXPECT_EQ(stored(), expected);
}

TEST_F(OnelinerWall, EmptyFileAndOverLongLines) {
    write("oneliners.dat", "");
    keys("ynew\r");
    ASSERT_TRUE(run_wall());
    std::vector<std::string> expected(49);
    expected.push_back("new");
    EXPECT_EQ(stored(), expected);

    std::vector<std::string> lines = numbered_wall();
    lines[1] = std::string(130, 'w');
    write("oneliners.dat", wall_file(lines));
    keys("ynext\r");
    ASSERT_TRUE(run_wall());
    EXPECT_EQ(stored()[0], std::string(120, 'w')) << "cut to 120 on reading";
}

TEST_F(OnelinerWall, EditorTakesAtMost74CharactersAndBackspaceFreesOne) {
    keys("y" + std::string(75, 'a') + "\b" + "b" + "c" + "\r");
    ASSERT_TRUE(run_wall());
    EXPECT_EQ(stored().back(), std::string(73, 'a') + "b");
    std::string shown = sent();
    EXPECT_NE(shown.find(std::string(74, 'a') + "\b \bb"), std::string::npos) << "echo and the wipe";
}

TEST_F(OnelinerWall, DelErasesAsBackspaceDoes) {
    // DEL on the empty line does nothing; after "ab" it wipes the b.
    keys("y\x7f" "ab\x7f" "c\r");
    ASSERT_TRUE(run_wall());
    EXPECT_EQ(stored().back(), "ac");
    std::string shown = sent();
    EXPECT_NE(shown.find("ab\b \bc"), std::string::npos) << "the same wipe as Backspace";
    EXPECT_EQ(shown.find('\x7f'), std::string::npos) << "DEL is never echoed";
}

TEST_F(OnelinerWall, EditorTakesCodes32To254Only) {
    // 31 and 255 are ignored; Backspace on an empty line does nothing.
    keys(std::string("y\b\x1f") + "\x20\xfe\xff" + "\x01z\r");
    ASSERT_TRUE(run_wall());
    EXPECT_EQ(stored().back(), std::string(" \xfe") + "z");
}

TEST_F(OnelinerWall, CursorAndFunctionKeysLeaveNoTextBehind) {
    // What terminals send for arrows, Home/End, PgUp, F1 and a modified
    // arrow; a lone Escape and an "O" that begins no key stay as typed.
    const struct {
        std::string typed;
        std::string stored;
    } cases[] = {
        {"ab[D[Cc[A[B", "abc"},
        {"OAOPx[1~[4~[5~[1;5Dy", "xy"},
        {"a" "b", "ab"},
        {"Ok", "Ok"},
        {"[Dz", "z"},
    };
    for (const auto& c : cases) {
        (void)sent();
        keys("y" + c.typed + "\r");
        ASSERT_TRUE(run_wall());
        EXPECT_EQ(stored().back(), c.stored) << c.typed;
        const std::string shown = sent();
        EXPECT_EQ(shown.substr(shown.rfind("> ")), "> " + c.stored + "\r\n") << "echo of " << c.typed;
    }
}

TEST_F(OnelinerWall, EnterOnAnEmptyLineAborts) {
    keys("y\r");
    ASSERT_TRUE(run_wall());
    EXPECT_NE(sent().find("ABORTED"), std::string::npos);
    EXPECT_EQ(stored(), numbered_wall());
}

TEST_F(OnelinerWall, EnterSentAsLineFeedOrAsCrLf) {
    // A terminal that sends LF alone for Enter ends the line and answers
    // the questions; one that sends CR LF gives one Enter, not two.
    const struct {
        std::string keys;
        std::string stored;
        bool aborted;
    } cases[] = {
        {"y" "a|04b\n" "\n", "a@X04b", false},
        {"y" "a|04b\r\n" "\r\n", "a@X04b", false},
        {"y" "a|04b\r\n" "n\n", "L50", true},
        {"\n", "L50", false},
        {"y" "plain\r\n", "plain", false},
    };
    for (const auto& c : cases) {
        write("oneliners.dat", wall_file(numbered_wall()));
        (void)sent();
        keys(c.keys);
        ASSERT_TRUE(run_wall()) << c.keys;
        EXPECT_EQ(stored().back(), c.stored) << c.keys;
        EXPECT_EQ(sent().find("ABORTED") != std::string::npos, c.aborted) << c.keys;
    }
}

TEST_F(OnelinerWall, PreviewAndItsQuestion) {
    // No at the preview: the text is dropped and the editor starts again,
    // without the legend; Enter at the preview means yes.
    keys("yHi |04there|15!\rnHi |04there|15!\r\r");
    ASSERT_TRUE(run_wall());
    EXPECT_EQ(stored().back(), "Hi @X04there@X0F!");
    EXPECT_EQ(stored()[48], "L50") << "one line was stored";
    std::string shown = sent();
    std::size_t first = shown.find("Is this what you want?");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(shown.find("Is this what you want?", first + 1), std::string::npos);
    EXPECT_EQ(shown.find("Use these codes", shown.find("Use these codes") + 1), std::string::npos);
    EXPECT_NE(shown.find("Hi there!\r\n"), std::string::npos) << "the preview, in colour (none here)";
}

// Keys typed in turns: the next turn once the door has waited a moment for
// a key (a second pass), as a person's keys come after what the door does
// at once, such as the ^K a chat leaves standing.
std::vector<std::string> turns;
std::size_t next_turn = 0;
int passes = 0;
void type_next_turn() {
    if (++passes < 2) return;
    passes = 0;
    if (next_turn < turns.size()) terminal::inject_local_keys(turns[next_turn++]);
}

TEST_F(OnelinerWall, AChatOrAShellShowsTheQuestionOrTheLineAgain) {
    // F10 (a chat the sysop ends with Escape) or F5 (a shell, /bin/true here)
    // at the question, at the editor with a half-typed line and at the
    // preview's question: afterwards the caller sees what is still awaited,
    // and the line keeps what was typed before.
    support::env_values.comspec = "/bin/true";
    const std::string f10("\0\x44", 2);
    const std::string f5("\0\x3f", 2);
    const char* const add = "Add an oneliner? [N/y] ";
    const char* const good = "Is this what you want? [Y/n] ";
    const struct {
        std::vector<std::string> turns;
        std::string shown_again;  // after the last "Sysop ... at" line
        std::string stored;
    } cases[] = {
        {{f10, "\x1b", "yx\r"}, add, "x"},
        {{"yhello wor", f10, "\x1b", "ld\r"}, "\xc4\xaf> hello wor", "hello world"},
        {{"yhello wor", f5, "ld\r"}, "\xc4\xaf> hello wor", "hello world"},
        {{"yx|04y\r", f10, "\x1b", "\r"}, good, "x@X04y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.turns[0] + c.turns[1]);
        (void)sent();
        turns = c.turns;
        next_turn = 0;
        passes = 0;
        terminal::set_wait_pass_hook(type_next_turn);
        ASSERT_TRUE(run_wall()) << sent();
        EXPECT_EQ(stored().back(), c.stored);
        std::string shown = std::regex_replace(sent(), std::regex("\x1b\\[[0-9;]*m"), "");
        std::size_t after = shown.rfind(" at ");
        ASSERT_NE(after, std::string::npos);
        EXPECT_NE(shown.find("\r" + c.shown_again, after), std::string::npos) << shown.substr(after);
    }
    support::env_values.comspec.clear();
}

TEST_F(OnelinerWall, ColourCodeTranslation) {
    struct Case {
        const char* typed;
        const char* stored;
        int codes;
    };
    const Case kCases[] = {
        {"Hi |04there|15!", "Hi @X04there@X0F!", 2},
        {"|04|12x", "@X04@X0Cx", 2},
        {"end|15", "end@X0F", 1},
        {"|01|09|10", "@X01@X09@X0A", 3},
        {"|16", "16", 0},
        {"|00", "00", 0},
        {"|x1", "x1", 0},
        {"a|1", "a1", 0},
        {"|", "", 0},
        {"||05|", "@X05", 1},
        {"100|% sure", "100% sure", 0},
    };
    for (const Case& c : kCases) {
        app::TranslatedOneliner t = app::translate_oneliner(c.typed);
        EXPECT_EQ(t.text, c.stored) << c.typed;
        EXPECT_EQ(t.codes, c.codes) << c.typed;
    }
}

// A caller let go at any key leaves through door_exit at once; nothing is
// stored.
void let_go_hook() { support::run.dump_user = true; }

TEST_F(OnelinerWall, LeavesAtOnceWhenTheCallerIsLetGo) {
    for (const char* typed : {"", "y", "yHalf a li"}) {
        SCOPED_TRACE(typed);
        support::run.dump_user = false;
        support::run.debug_mode = support::capture_open();
        terminal::set_wait_pass_hook(let_go_hook);
        keys(typed);
        EXPECT_FALSE(run_wall());
        EXPECT_EQ(stored(), numbered_wall());
    }
}

TEST_F(OnelinerWall, MissingFileFailsAfterTheTitle) {
    ASSERT_EQ(::unlink("oneliners.dat"), 0);
    try {
        app::show_oneliner_wall();
        FAIL() << "no failure";
    } catch (const support::RunTimeFailure& f) {
        EXPECT_EQ(f.number, 2);
    }
    std::string shown = sent();
    EXPECT_NE(shown.find("O   N   E   L   i   N   E   R   S"), std::string::npos);
    EXPECT_EQ(shown.find("Add"), std::string::npos);
    EXPECT_FALSE(platform::file_exists("oneliners.dat"));
}

// Another node adds a line while this caller is typing: the store reads the
// wall again under the lock and keeps it.
void other_node_adds() {
    terminal::set_wait_pass_hook(nullptr);
    const std::vector<std::string> wall = numbered_wall();
    std::vector<std::string> lines(wall.begin() + 1, wall.end());
    lines.push_back("from node 2");
    test_support::write_file("oneliners.dat", wall_file(lines));
    terminal::inject_local_keys("mine\r");
}

TEST_F(OnelinerWall, StoreKeepsWhatAnotherNodeAddedMeanwhile) {
    keys("y");
    terminal::set_wait_pass_hook(other_node_adds);
    ASSERT_TRUE(run_wall());
    std::vector<std::string> lines = stored();
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines[47], "L50");
    EXPECT_EQ(lines[48], "from node 2");
    EXPECT_EQ(lines[49], "mine");
}

TEST_F(OnelinerWall, ConcurrentWritersLoseNothing) {
    constexpr int kProcesses = 6;
    constexpr int kEach = 4;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                for (int i = 0; i < kEach; ++i) {
                    terminal::inject_local_keys("yN" + std::to_string(p) + "-" + std::to_string(i) + "\r");
                    app::show_oneliner_wall();
                }
            } catch (...) {
                status = 1;
            }
            _exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines = stored();
    ASSERT_EQ(lines.size(), 50u);
    std::set<std::string> added(lines.end() - kProcesses * kEach, lines.end());
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(added.count("N" + std::to_string(p) + "-" + std::to_string(i)), 1u) << p << "-" << i;
    EXPECT_EQ(lines[0], "L" + std::to_string(1 + kProcesses * kEach));
}

// A wall the sysop made read-only (to freeze it) is not replaced by the
// rename, which needs only the directory's permission: the addition is
// refused as access denied, the wall stays as it was (as root too, as DOS's
// read-only mark bound everyone). A wall that only its owner may write, made
// by root at the setup, is replaced as before by a node of another user.
TEST_F(OnelinerWall, AReadOnlyWallIsRefusedNotReplaced) {
    const std::string wall = dir_.file("oneliners.dat");
    const std::string before = file("oneliners.dat");
    auto add_line = []() -> int {
        try {
            terminal::update_shared_display_file(
                "oneliners.dat", app::kOnelinerLineMax, app::kOnelinerLines,
                [](const std::vector<support::Text>& now) { return app::oneliners_with("new", now); });
        } catch (const support::RunTimeFailure& f) {
            return f.number;
        }
        return 0;
    };
    ASSERT_EQ(chmod(wall.c_str(), 0444), 0);
    EXPECT_EQ(add_line(), 5) << "access denied";
    EXPECT_EQ(file("oneliners.dat"), before);
    struct stat info {};
    ASSERT_EQ(stat(wall.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u);

    if (geteuid() != 0) return;
    ASSERT_EQ(chmod(wall.c_str(), 0644), 0);
    ASSERT_EQ(chown(dir_.path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::unlink(dir_.file("oneliners.lck").c_str()), 0);  // the node makes its own
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(setgid(65534) == 0 && setuid(65534) == 0 ? add_line() : 99);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(crlf_lines(file("oneliners.dat")).back(), "new");
}

// The lock file belongs to the board: the first node to add makes it with
// the wall's owner and group (as root, a sysop's run by hand, both), so
// that the nodes that own the wall can still open it; a lock that is there
// already is left as it is.
TEST_F(OnelinerWall, ANewLockFileTakesTheWallsOwnerAndGroup) {
    const std::optional<test_support::Owner> other = test_support::another_owner();
    if (!other) GTEST_SKIP() << "needs root or a second group";
    const uid_t owner = other->user;
    const gid_t group = other->group;
    const std::string wall = dir_.file("oneliners.dat");
    const std::string lock = dir_.file("oneliners.lck");
    ASSERT_EQ(chown(wall.c_str(), owner, group), 0);
    auto add_line = [] {
        terminal::update_shared_display_file(
            "oneliners.dat", app::kOnelinerLineMax, app::kOnelinerLines,
            [](const std::vector<support::Text>& now) { return app::oneliners_with("new", now); });
    };
    add_line();
    struct stat info {};
    ASSERT_EQ(stat(lock.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(info.st_uid, owner);

    ASSERT_EQ(chown(lock.c_str(), geteuid(), getegid()), 0);
    add_line();
    ASSERT_EQ(stat(lock.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_gid, getegid());
    EXPECT_EQ(crlf_lines(file("oneliners.dat")).back(), "new");
}

// A writer killed at any moment leaves the old or the new wall, whole: a
// reader never sees anything else.
TEST_F(OnelinerWall, KilledWriterLeavesAWholeFile) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (;;) {
            try {
                terminal::update_shared_display_file(
                    "oneliners.dat", app::kOnelinerLineMax, app::kOnelinerLines,
                    [](const std::vector<support::Text>& now) {
                        return app::oneliners_with(std::string(100, 'k'), now);
                    });
            } catch (...) {
                _exit(1);
            }
        }
    }
    auto whole = [](const std::string& bytes) {
        return bytes.ends_with("\r\n") && crlf_lines(bytes).size() == 50 &&
               std::count(bytes.begin(), bytes.end(), '\n') == 50;
    };
    for (int read = 0; read < 300; ++read) {
        std::string bytes = file("oneliners.dat");
        ASSERT_TRUE(whole(bytes)) << "read " << read << ": " << bytes.size() << " bytes";
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(whole(file("oneliners.dat")));
}

// ---- What a caller's line may do on later callers' screens ----

// Every name the macro engine knows, as a caller might type it.
const char* const kAllMacros[] = {
    "$DISP-", "$2$", "$3$", "$4$", "$5W$", "$6W$", "$7L$", "$8S$", "$C$", "$B$", "$N$", "$R$", "$@$",
    "$FIRST$", "$SCRATCH$", "$MAIL$", "$SYSOP$", "$NAME$", "$CONF$", "$TIME$", "$NODE$", "$CONFNUM$",
    "@BOARDNAME@", "@BYTELIMIT@", "@BYTESLEFT@", "@CITY@", "@DATAPHONE@", "@DAYBYTES@", "@DLBYTES@",
    "@DLFILES@", "@EXPDATE@", "@FIRST@", "@HOMEPHONE@", "@INCONF@", "@LASTDATEON@", "@LASTTIMEON@",
    "@NUMCALLS@", "@NUMTIMESON@", "@SECURITY@", "@SYSDATE@", "@SYSTIME@", "@TIMELEFT@", "@TIMELIMIT@",
    "@TIMEUSED@", "@UPBYTES@", "@UPFILES@", "@USER@", "$LASTMSGNO$", "$MSGCOUNT$", "$YES$", "$NO$",
    "@EVENT@", "@CLS@", "$CLREOL$", "$NONSTOP$", "@MORE@", "@WAIT@", "$IFMEMBER-5$", "$PLAY$", "@BEEP@",
    "@BPS@", "@HOTKEYS@", "@CHATPAGE@", "@EARNBYTES@", "@HIMSGREAD@", "@LUSER@",
};

// The text as a caller without graphics sees it when only the colour codes
// act: the valid @X codes and colour macros gone.
std::string colours_removed(std::string text) {
    static const std::regex code("@X[0-9A-F]{2}|\\$(RED|GREEN|YELLOW|BLUE|MAGENTA|CYAN|WHITE|GRAY|DEFAULT)\\$");
    for (std::string next; (next = std::regex_replace(text, code, "")) != text;) text = next;
    return text;
}

class StoredOneliner : public screens_test::ScreenRun {};

TEST_F(StoredOneliner, OnlyColourCodesActWhenShown) {
    std::vector<std::string> texts;
    for (const char* name : kAllMacros) {
        texts.push_back(std::string("a ") + name + " b");
        texts.push_back(name);
        // The name split by colour codes that vanish for callers without
        // graphics, or sharing its last character with one.
        std::string n(name);
        texts.push_back(n.substr(0, 1) + "@X04" + n.substr(1));
        texts.push_back(n.substr(0, 2) + "$RED$" + n.substr(2));
        texts.push_back(n.substr(0, n.size() - 1) + "@X0" + "@X01" + "F" + n.substr(n.size() - 1));
        texts.push_back(n + "X0F");
    }
    texts.push_back("@USER@CITY@WAIT@");
    texts.push_back("$$@$$");
    for (bool graphics : {false, true}) {
        terminal::graphics_on = graphics;
        for (const std::string& typed : texts) {
            SCOPED_TRACE(typed);
            std::string stored = app::defuse_macros(typed);
            terminal::line_counter = 5;
            std::string shown = stored;
            terminal::expand_macros(shown);
            if (!graphics) {
                // The engine marks a broken @X code with a small x; that is
                // all it may change besides the colours.
                shown = std::regex_replace(shown, std::regex("@x"), "@X");
                EXPECT_EQ(colours_removed(shown), colours_removed(stored)) << stored;
            }
            EXPECT_EQ(terminal::line_counter, 5);
            EXPECT_EQ(sent(), "") << "nothing sent while expanding (no bell, no pause)";
        }
    }
}

TEST_F(StoredOneliner, TheLeastChangeToWhatWasTyped) {
    struct Case {
        const char* typed;
        const char* stored;
    };
    const Case kCases[] = {
        {"Hi @X04there@X0F!", "Hi @X04there@X0F!"},
        {"$RED$red and @X0Cbright", "$RED$red and @X0Cbright"},
        {"mail me @ home, costs $5", "mail me @ home, costs $5"},
        {"press @WAIT@ now", "press @ WAIT@ now"},
        {"$NONSTOP$", "$ NONSTOP$"},
        {"$@$", "$ @$"},
        {"@@X04WAIT@", "@ @X04WAIT@"},
        {"@USER@X0F", "@ USER@X0F"},
        {"@user@ and @FOO@", "@user@ and @FOO@"},
        {"$DISP-", "$DISP-"},
    };
    for (const Case& c : kCases) EXPECT_EQ(app::defuse_macros(c.typed), c.stored) << c.typed;
}

TEST_F(StoredOneliner, TheWallStoresTheDefusedText) {
    write("oneliners.dat", "");
    keys("y|04@BEEP@@MORE@\r\r");
    app::show_oneliner_wall();
    EXPECT_EQ(crlf_lines(file("oneliners.dat")).back(), "@X04@ BEEP@@ MORE@");
}

}  // namespace
