// The door started from a drop file, as Synchronet, Mystic, ENiGMA, WWIV,
// Talisman and Icy Board start it: DOOR32.SYS naming a socket descriptor,
// DOOR.SYS with the caller on standard input and output. Nothing of the
// BBS's may change; the door's own lists are the only files written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "caller_line.h"
#include "fixture_board.h"
#include "harness.h"

namespace e2e {
namespace {


// The door's end of the line, inherited by the door and closed here once
// it runs, so that the caller hanging up reaches the door.
struct DoorEnd {
    int fd = -1;
    ~DoorEnd() { release(); }
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

void inheritable(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) & ~FD_CLOEXEC); }

// A socket pair: the door's end becomes its standard input and output.
bool open_stdio_pair(Caller& caller, DoorEnd& door) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    caller.fd = pair[0];
    door.fd = pair[1];
    return true;
}

std::string crlf(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    return text;
}

std::string door32_sys(int descriptor, int minutes) {
    return crlf({"2", std::to_string(descriptor), "115200", "Synchronet BBS for Linux Version 3.20a", "14",
                 "Marta Lindqvist", "Nightowl", "50", std::to_string(minutes), "1", "3"});
}

// 52 lines; the real name on line 10, the handle on line 36.
std::string door_sys(int minutes) {
    std::vector<std::string> lines = {
        "COM1:", "115200", "8", "2", "115200", "Y", "Y", "Y", "Y", "Marta Lindqvist", "Uppsala, Sweden",
        "555-0101", "555-0102", "XXX", "50", "212", "12/19/26", std::to_string(minutes * 60),
        std::to_string(minutes), "GR", "24", "N", "", "", "12/31/27", "14", "Z", "3", "41", "120", "10240",
        "01/01/90", "/bbs/data/", "/bbs/msgs/", "Rob Sysop", "Nightowl"};
    while (lines.size() < 52) lines.push_back("0");
    return crlf(lines);
}

const std::string kAnyKey = "Press any key to continue...";
const std::string kAddQuestion = "Add an oneliner? [N/y] ";
const std::string kEditorPrompt = std::string("\xC4\xAF> ", 4);
const std::string kCredit = "Tavlorin 3.0";

// A board whose BBS files (PCBOARD.SYS, USERS, PCBOARD.DAT, caller log)
// must all stay as they are, and a node directory for the drop file.
struct DropBoard {
    Board board;
    std::filesystem::path node_dir;
    std::filesystem::path drop_file;
    std::map<std::string, FileState> bbs_before;

    DropBoard(const std::string& drop_name, const std::string& content) {
        BoardPlan plan;
        plan.cnf.last_callers = plan.cnf.oneliners = plan.cnf.statistics = plan.cnf.operator_banner = true;
        make_board(board, plan);
        std::filesystem::remove(board.own("lastcall.dat"));
        std::filesystem::remove(board.own("oneliners.dat"));
        node_dir = board.root / "node1";
        std::filesystem::create_directories(node_dir);
        drop_file = node_dir / drop_name;
        write_bytes(drop_file, Bytes(content.begin(), content.end()));
        bbs_before = snapshot(board.root / "c");
    }
    Launch launch(std::vector<std::string> more) const {
        std::vector<std::string> words{"-D", drop_file.string()};
        words.insert(words.end(), more.begin(), more.end());
        Launch l = board_launch(board, words);
        l.env.push_back({"TAVLORIN_BOARD", "Night Owl BBS"});
        return l;
    }
    // Nothing of the BBS's changed or was added, the drop file included;
    // of the door's own directory only its lists (and their locks) changed.
    void expect_bbs_untouched(const Bytes& drop_before) const {
        EXPECT_EQ(snapshot(board.root / "c"), bbs_before);
        EXPECT_EQ(read_bytes(drop_file), drop_before);
        std::set<std::string> own;
        for (const auto& entry : std::filesystem::directory_iterator(board.root))
            if (entry.is_regular_file()) own.insert(entry.path().filename().string());
        const std::set<std::string> expected = {"tavlorin.cnf", "PORTSET.CFG", "lastcall.dat", "lastcall.lck",
                                                "oneliners.dat", "oneliners.lck"};
        for (const auto& name : own) EXPECT_TRUE(expected.count(name)) << "unexpected file " << name;
    }
    std::string own_text(const std::string& name) const {
        Bytes b = read_bytes(board.own(name));
        return std::string(b.begin(), b.end());
    }
};

TEST(DropFileE2E, Door32OnASocketGoesThroughEveryScreenAndRecordsNothing) {
    Caller caller;
    caller.plain_text = true;  // the drop files give the caller ANSI
    DoorEnd door_end;
    door_end.fd = open_tcp(caller.fd);
    ASSERT_GE(door_end.fd, 0);
    inheritable(door_end.fd);
    DropBoard b("DOOR32.SYS", door32_sys(door_end.fd, 59));
    const Bytes drop_before = read_bytes(b.drop_file);
    Headless door;
    ASSERT_TRUE(start_headless(door, b.launch({"-", "DOOR"})));
    door_end.release();

    ASSERT_TRUE(caller.hear(kAnyKey)) << caller.heard;
    EXPECT_TRUE(in_order(caller.heard, {"L  A  S  T    C  A  L  L  E  R  S", kAnyKey})) << caller.heard;
    EXPECT_TRUE(caller.send(" "));
    ASSERT_TRUE(caller.hear(kAddQuestion)) << caller.heard;
    EXPECT_TRUE(caller.send("y"));
    ASSERT_TRUE(caller.hear(kEditorPrompt)) << caller.heard;
    EXPECT_TRUE(caller.send("Hello from the socket\r"));
    ASSERT_TRUE(caller.hear("TATISTICS")) << caller.heard;
    EXPECT_TRUE(caller.send("\r"));
    ASSERT_TRUE(caller.hear(kCredit)) << caller.heard;
    EXPECT_TRUE(in_order(caller.heard, {"TATISTICS", "NIGHTOWL", "OPERATOR UNAVAILABLE", kCredit}))
        << caller.heard;
    EXPECT_EQ(caller.heard.find("LINDQVIST"), std::string::npos) << "the real name stays private";

    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    b.expect_bbs_untouched(drop_before);
    EXPECT_NE(b.own_text("oneliners.dat").find("Hello from the socket"), std::string::npos);
    EXPECT_TRUE(b.own_text("lastcall.dat").empty()) << "a door run records no call";
}

TEST(DropFileE2E, DoorSysOnStandardIoLogonRunRecordsTheHandle) {
    Caller caller;
    caller.plain_text = true;  // the drop files give the caller ANSI
    DoorEnd door_end;
    ASSERT_TRUE(open_stdio_pair(caller, door_end));
    DropBoard b("DOOR.SYS", door_sys(59));
    const Bytes drop_before = read_bytes(b.drop_file);
    Launch launch = b.launch({"-"});
    launch.stdio_fd = door_end.fd;
    Headless door;
    ASSERT_TRUE(start_headless(door, launch));
    door_end.release();

    ASSERT_TRUE(caller.hear(kAnyKey)) << caller.heard;
    EXPECT_TRUE(caller.send(" "));
    ASSERT_TRUE(caller.hear(kAddQuestion)) << caller.heard;
    EXPECT_TRUE(caller.send("n"));
    ASSERT_TRUE(caller.hear("TATISTICS")) << caller.heard;
    EXPECT_TRUE(caller.send("\r"));
    ASSERT_TRUE(caller.hear(kCredit)) << caller.heard;
    EXPECT_TRUE(in_order(caller.heard, {"TATISTICS", "NIGHTOWL", "Uppsala, Sweden", kCredit})) << caller.heard;

    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    b.expect_bbs_untouched(drop_before);
    // The lists a new board lacked exist now; the call went in by handle.
    const std::string list = b.own_text("lastcall.dat");
    EXPECT_NE(list.find("Nightowl"), std::string::npos) << list;
    EXPECT_NE(list.find("Uppsala, Sweden"), std::string::npos) << list;
    EXPECT_EQ(list.find("Lindqvist"), std::string::npos) << list;
    EXPECT_TRUE(std::filesystem::exists(b.board.own("oneliners.dat")));
    EXPECT_TRUE(b.own_text("oneliners.dat").empty());
}

TEST(DropFileE2E, HangUpInTheEditorEndsWithZeroAndWritesNothing) {
    Caller caller;
    caller.plain_text = true;  // the drop files give the caller ANSI
    DoorEnd door_end;
    door_end.fd = open_tcp(caller.fd);
    ASSERT_GE(door_end.fd, 0);
    inheritable(door_end.fd);
    DropBoard b("door32.sys", door32_sys(door_end.fd, 59));
    const Bytes drop_before = read_bytes(b.drop_file);
    Headless door;
    ASSERT_TRUE(start_headless(door, b.launch({"-", "DOOR"})));
    door_end.release();

    ASSERT_TRUE(caller.hear(kAnyKey)) << caller.heard;
    EXPECT_TRUE(caller.send(" "));
    ASSERT_TRUE(caller.hear(kAddQuestion)) << caller.heard;
    EXPECT_TRUE(caller.send("y"));
    ASSERT_TRUE(caller.hear(kEditorPrompt)) << caller.heard;
    EXPECT_TRUE(caller.send("Half a line"));
    ASSERT_TRUE(caller.hear("Half a line")) << caller.heard;
    caller.hang_up();

    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    b.expect_bbs_untouched(drop_before);
    EXPECT_TRUE(b.own_text("oneliners.dat").empty());
}

TEST(DropFileE2E, TheMinutesLeftInTheFileAreTheTimeLimit) {
    Caller caller;
    caller.plain_text = true;  // the drop files give the caller ANSI
    DoorEnd door_end;
    ASSERT_TRUE(open_stdio_pair(caller, door_end));
    DropBoard b("DOOR.SYS", door_sys(0));
    const Bytes drop_before = read_bytes(b.drop_file);
    Launch launch = b.launch({"-", "DOOR"});
    launch.stdio_fd = door_end.fd;
    Headless door;
    ASSERT_TRUE(start_headless(door, launch));
    door_end.release();

    // No time left: let go at the first wait for a key, and handed back.
    EXPECT_TRUE(caller.hear("Time Limit Exceeded!")) << caller.heard;
    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    b.expect_bbs_untouched(drop_before);
}

TEST(DropFileE2E, Door32SerialDescriptorIsUsedAsItStandsAndGivenBack) {
    // The BBS's open serial device: the slave of a pseudo-terminal, in the
    // cooked mode a BBS might leave it in.
    Caller caller;
    caller.plain_text = true;  // the drop files give the caller ANSI
    std::string device = open_pty(caller.fd);
    ASSERT_FALSE(device.empty());
    DoorEnd door_end;
    door_end.fd = open(device.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(door_end.fd, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(door_end.fd, &before), 0);
    std::string text = door32_sys(door_end.fd, 59);
    text[0] = '1';
    DropBoard b("DOOR32.SYS", text);
    const Bytes drop_before = read_bytes(b.drop_file);
    Headless door;
    ASSERT_TRUE(start_headless(door, b.launch({"-", "DOOR"})));

    ASSERT_TRUE(caller.hear("key to continue")) << caller.heard;
    EXPECT_TRUE(caller.send(" "));
    ASSERT_TRUE(caller.hear(kAddQuestion)) << caller.heard;
    EXPECT_TRUE(caller.send("n"));
    ASSERT_TRUE(caller.hear("TATISTICS")) << caller.heard;
    EXPECT_TRUE(caller.send("\r"));
    ASSERT_TRUE(caller.hear(kCredit)) << caller.heard;
    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;

    termios after{};
    ASSERT_EQ(tcgetattr(door_end.fd, &after), 0) << "the device is still there";
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    b.expect_bbs_untouched(drop_before);
}

TEST(DropFileE2E, ABadDropFileIsFatalNamingFileAndLine) {
    DropBoard b("DOOR32.SYS", crlf({"2", "7", "115200"}));
    const Bytes drop_before = read_bytes(b.drop_file);
    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, b.launch({"-", "DOOR"}), &why)) << why;
    ASSERT_TRUE(wait_for_text(term, "(15 second delay)")) << screen(term);
    const std::string shown = screen(term);
    EXPECT_NE(shown.find("line 4: missing"), std::string::npos) << shown;
    send_keys(term, {"Enter"});
    EXPECT_EQ(wait_for_exit(term), std::optional<int>(99));
    const std::string log = b.own_text("$door.err");
    EXPECT_NE(log.find(b.drop_file.string() + " line 4: missing"), std::string::npos) << log;
    EXPECT_EQ(snapshot(b.board.root / "c"), b.bbs_before);
    EXPECT_EQ(read_bytes(b.drop_file), drop_before);
    EXPECT_FALSE(std::filesystem::exists(b.board.own("lastcall.dat")));
}

// A BBS that starts the door in a directory of its own, not the door's: no
// settings there, and nothing of the door's is left behind in it either.
TEST(DropFileE2E, WithoutSettingsTheDoorLeavesNoListsBehind) {
    DropBoard b("DOOR32.SYS", crlf({"0", "0", "38400", "BBS", "14", "Marta Lindqvist", "Nightowl", "50", "59"}));
    std::filesystem::remove(b.board.own("tavlorin.cnf"));
    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, b.launch({"-", "DOOR"}), &why)) << why;
    ASSERT_TRUE(wait_for_text(term, "(15 second delay)")) << screen(term);
    send_keys(term, {"Enter"});
    EXPECT_EQ(wait_for_exit(term), std::optional<int>(99));
    for (const char* name : {"lastcall.dat", "oneliners.dat", "lastcall.lck", "oneliners.lck"})
        EXPECT_FALSE(std::filesystem::exists(b.board.own(name))) << name;
    EXPECT_TRUE(std::filesystem::exists(b.board.own("$door.err")));
}

// As Linux BBSes run native doors: the caller's line is the door's own
// controlling terminal, so no sysop's screen is drawn on it, and the
// caller's keys arrive raw (Enter as CR) until the terminal is given back.
TEST(DropFileE2E, DoorSysOnTheDoorsOwnTerminalTakesKeysRaw) {
    DropBoard b("DOOR.SYS", door_sys(59));
    const Bytes drop_before = read_bytes(b.drop_file);
    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, b.launch({"-", "DOOR"}), &why)) << why;
    ASSERT_TRUE(wait_for_text(term, kAnyKey)) << screen(term);
    send_keys(term, {"Space"});
    ASSERT_TRUE(wait_for_text(term, "Add an oneliner?")) << screen(term);
    send_keys(term, {"y"});
    ASSERT_TRUE(wait_for_text(term, "|15 WHITE")) << screen(term);
    type_text(term, "On the terminal");
    send_keys(term, {"Enter"});
    ASSERT_TRUE(wait_for_text(term, "Bytes Left")) << screen(term);
    send_keys(term, {"Enter"});
    EXPECT_EQ(wait_for_exit(term, 20s), std::optional<int>(0)) << screen(term);
    EXPECT_NE(b.own_text("oneliners.dat").find("On the terminal"), std::string::npos) << screen(term);
    b.expect_bbs_untouched(drop_before);
}

}  // namespace
}  // namespace e2e
