// The sysop's terminal driven through a pseudo-terminal: a child process gets
// the pty as its controlling terminal, takes it with the real start-up path,
// and the test reads back what was drawn and feeds it keys.
#include "terminal/screen_draw.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "app/startup.h"
#include "terminal/local_screen.h"
#include "test_support.h"

namespace {

using namespace terminal;

constexpr int kWaitMs = 5000;

struct PtyChild {
    pid_t pid = -1;
    int master = -1;
    int report = -1;          // what the child reports back
    std::string drawn;        // everything the child drew on the pty
    std::string reported;
};

// Run body in a child whose controlling terminal is a fresh pty of the given
// size; the child's exit code is body's result.
PtyChild spawn(unsigned short rows, std::function<int(int report_fd)> body) {
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    PtyChild child;
    winsize size{rows, 100, 0, 0};
    child.pid = forkpty(&child.master, nullptr, nullptr, &size);
    if (child.pid == 0) {
        close(pipe_fds[0]);
        setenv("TERM", "xterm", 1);
        unsetenv("TAVLORIN_HEADLESS");
        unsetenv("PCB");
        unsetenv("OVCRT");
        int code = body(pipe_fds[1]);
        screen_end();
        _exit(code);
    }
    close(pipe_fds[1]);
    child.report = pipe_fds[0];
    return child;
}

// Collect drawing and reports until the child has reported `count` bytes in
// all (or, with count < 0, until it has gone).
bool collect(PtyChild& child, long count) {
    char buffer[4096];
    while (count < 0 || static_cast<long>(child.reported.size()) < count) {
        pollfd fds[2] = {{child.master, POLLIN, 0}, {child.report, POLLIN, 0}};
        if (poll(fds, 2, kWaitMs) <= 0) return false;
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(child.master, buffer, sizeof buffer);
            if (n > 0) child.drawn.append(buffer, static_cast<std::size_t>(n));
            else if (count < 0) return true;  // the child's side closed
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(child.report, buffer, sizeof buffer);
            if (n > 0) child.reported.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return true;
}

// Reads what the child drew until text shows in it: a pseudo-terminal hands
// bytes on a moment after they were written, perhaps after a report.
bool drawn_shows(PtyChild& child, std::string_view text) {
    char buffer[4096];
    while (child.drawn.find(text) == std::string::npos) {
        pollfd fd{child.master, POLLIN, 0};
        if (poll(&fd, 1, kWaitMs) <= 0) return false;
        ssize_t n = read(child.master, buffer, sizeof buffer);
        if (n <= 0) return false;
        child.drawn.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

int finish(PtyChild& child) {
    collect(child, -1);
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.master);
    close(child.report);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Only plain calls in the child: it must not touch the test framework.
void report(int fd, uint8_t byte) {
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
}

TEST(ScreenDrawTest, DrawsCp437InColourAndFollowsTheTerminalsRows) {
    PtyChild child = spawn(30, [](int) {
        local_screen_start();
        if (!screen_terminal_active()) return 3;
        if (screen_rows() != 30 || caller_rows != 28) return 4;
        text_attribute = 0x1E;  // bright yellow on blue
        console_write("\xC9\xCD");
        screen_flush();
        return 0;
    });
    EXPECT_EQ(finish(child), 0);
    const std::string& out = child.drawn;
    std::size_t box = out.find("\xE2\x95\x94\xE2\x95\x90");  // the box corner and line
    ASSERT_NE(box, std::string::npos);
    std::string before = out.substr(0, box);
    EXPECT_NE(before.rfind("\x1b[33m"), std::string::npos);  // yellow foreground
    EXPECT_NE(before.rfind("\x1b[44m"), std::string::npos);  // blue background
    bool bold = before.rfind("\x1b[0;1m") != std::string::npos || before.rfind("\x1b[1m") != std::string::npos;
    EXPECT_TRUE(bold);  // bright is bold on an 8-colour terminal
    EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos);   // the terminal given back
}

TEST(ScreenDrawTest, KeysArriveAsPcCodes) {
    PtyChild child = spawn(25, [](int fd) {
        local_screen_start();
        if (!screen_terminal_active()) return 3;
        report(fd, 'R');
        for (;;) {
            uint8_t k = local_read_key();
            report(fd, k);
            if (k == 'q' || k == 255) break;
        }
        report(fd, static_cast<uint8_t>(screen_rows()));
        report(fd, caller_rows);
        return 0;
    });
    ASSERT_TRUE(collect(child, 1));
    struct Case {
        const char* sent;
        std::string want;
    };
    const Case kCases[] = {
        {"\x1bOP", std::string("\0\x3B", 2)},     // F1
        {"\x1b[1;2P", std::string("\0\x54", 2)},  // Shift-F1
        {"\x1bx", std::string("\0\x2D", 2)},      // Alt-X
        {"\x1bOH", std::string("\0\x47", 2)},     // Home
        // What PuTTY and tmux send under TERM=xterm, whose entry names others.
        {"\x1b[1~", std::string("\0\x47", 2)},    // Home
        {"\x1b[4~", std::string("\0\x4F", 2)},    // End
        {"\x1b[12~", std::string("\0\x3C", 2)},   // F2
        {"\xC3\xA9", "\x82"},                      // é
        {"\x1b", "\x1b"},                          // Escape alone
    };
    for (const Case& c : kCases) {
        std::size_t before = child.reported.size();
        ASSERT_EQ(write(child.master, c.sent, std::strlen(c.sent)), static_cast<ssize_t>(std::strlen(c.sent)));
        ASSERT_TRUE(collect(child, static_cast<long>(before + c.want.size()))) << c.sent + 1;
        EXPECT_EQ(child.reported.substr(before), c.want) << c.sent + 1;
    }
    // A resize while the door runs: the screen follows, status rows at the bottom.
    winsize bigger{40, 100, 0, 0};
    ASSERT_EQ(ioctl(child.master, TIOCSWINSZ, &bigger), 0);
    std::size_t before = child.reported.size();
    ASSERT_EQ(write(child.master, "q", 1), 1);
    ASSERT_TRUE(collect(child, static_cast<long>(before + 3)));
    EXPECT_EQ(child.reported.substr(before), std::string("q\x28\x26"));
    EXPECT_EQ(finish(child), 0);
}

// A door waiting at a prompt draws nothing new and reads no key; a resize
// must still be followed at once, not at the next change of the picture.
TEST(ScreenDrawTest, ResizeWhileWaitingIsFollowedWithoutAKey) {
    PtyChild child = spawn(25, [](int fd) {
        local_screen_start();
        if (!screen_terminal_active()) return 3;
        console_write("waiting");
        screen_flush();
        report(fd, 'R');
        // What a key wait does at each pass, for up to three seconds.
        for (int pass = 0; pass < 30 && screen_rows() == 25; ++pass) {
            local_key_waiting();
            screen_flush();
            pollfd watch{screen_tty_fd(), POLLIN, 0};
            poll(&watch, 1, 100);
        }
        report(fd, static_cast<uint8_t>(screen_rows()));
        report(fd, caller_rows);
        return 0;
    });
    ASSERT_TRUE(collect(child, 1));
    winsize taller{40, 100, 0, 0};
    ASSERT_EQ(ioctl(child.master, TIOCSWINSZ, &taller), 0);
    ASSERT_TRUE(collect(child, 3));
    EXPECT_EQ(child.reported.substr(1), std::string("\x28\x26"));
    EXPECT_EQ(finish(child), 0);
}

// Nodes a BBS starts from its own terminal: while one door draws on it, a
// second one keeps off it (drawing over each other, the later one would
// give the terminal back in the earlier one's raw modes); once the first
// has given it back, the next door draws again.
TEST(ScreenDrawTest, OneDoorAtATimeDrawsOnATerminal) {
    PtyChild child = spawn(25, [](int) {
        // Another door on the same terminal, started when told; it says
        // whether it drew ('D') or kept off ('H').
        auto other_door = [](int go, int said) {
            pid_t pid = fork();
            if (pid != 0) return pid;
            char c = 0;
            if (read(go, &c, 1) != 1) _exit(2);
            local_screen_start();
            c = screen_terminal_active() ? 'D' : 'H';
            screen_end();
            _exit(write(said, &c, 1) == 1 ? 0 : 2);
        };
        auto answer = [](pid_t pid, int go, int said) {
            char c = 0;
            if (write(go, "g", 1) != 1 || read(said, &c, 1) != 1) c = '?';
            waitpid(pid, nullptr, 0);
            return c;
        };
        int go[2], said[2];
        if (pipe(go) != 0 || pipe(said) != 0) return 2;
        pid_t second = other_door(go[0], said[1]);
        local_screen_start();
        if (!screen_terminal_active()) return 3;
        if (answer(second, go[1], said[0]) != 'H') return 4;
        screen_end();
        pid_t third = other_door(go[0], said[1]);
        return answer(third, go[1], said[0]) == 'D' ? 0 : 5;
    });
    EXPECT_EQ(finish(child), 0);
}

// A BBS started in the background of a shell, or one that puts each door in
// a process group of its own, leaves the terminal's foreground to another
// job: taking the terminal would stop the door (SIGTTOU) with the caller
// waiting on line. The door stays headless there.
TEST(ScreenDrawTest, ATerminalAnotherJobHoldsIsNotTaken) {
    PtyChild child = spawn(25, [](int) {
        pid_t door = fork();
        if (door == 0) {
            setpgid(0, 0);
            local_screen_start();
            console_write("kept in the model only");
            _exit(screen_terminal_active() || local_keyboard_fd() != -1 ? 1 : 0);
        }
        int status = 0;
        for (int pass = 0; pass < 300 && waitpid(door, &status, WUNTRACED | WNOHANG) == 0; ++pass) usleep(10000);
        if (WIFSTOPPED(status)) {
            kill(door, SIGKILL);
            waitpid(door, &status, 0);
            return 2;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
    });
    EXPECT_EQ(finish(child), 0);
    EXPECT_EQ(child.drawn.find('\x1b'), std::string::npos);
}

TEST(ScreenDrawTest, CallerLineOnTheTerminalMeansHeadless) {
    PtyChild before_start = spawn(25, [](int) {
        screen_set_caller_line_fd(0);  // standard input is the pty: the caller's line
        local_screen_start();
        return screen_terminal_active() || local_keyboard_fd() != -1 ? 1 : 0;
    });
    EXPECT_EQ(finish(before_start), 0);

    PtyChild after_start = spawn(25, [](int) {
        local_screen_start();
        if (!screen_terminal_active()) return 3;
        screen_set_caller_line_fd(0);
        if (screen_terminal_active()) return 4;
        console_write("still kept in the model");
        return screen_row_text(1).substr(0, 5) == "still" ? 0 : 5;
    });
    EXPECT_EQ(finish(after_start), 0);
    EXPECT_NE(after_start.drawn.find("\x1b[?1049l"), std::string::npos);

    PtyChild other_line = spawn(25, [](int) {
        int fds[2];
        if (pipe(fds) != 0) return 2;
        screen_set_caller_line_fd(fds[0]);  // a line that is not the terminal
        local_screen_start();
        return screen_terminal_active() ? 0 : 1;
    });
    EXPECT_EQ(finish(other_line), 0);
}

// Linux BBSes run doors on a pseudo-terminal that is both the door's own
// terminal and the caller's line. Named so by the drop file, it gets nothing
// of the sysop's screen from the start: its set-up (alternate screen, cursor
// keys mode, scroll region) would reach the caller, and what the screen gives
// back later could be lost when the line's buffers are emptied. A caller at
// the console or on another line leaves the terminal to the sysop.
TEST(ScreenDrawTest, DropFileCallerOnTheTerminalGetsNothingOfTheScreen) {
    struct Case {
        const char* first_line;  // of DOOR.SYS; DOOR32.SYS: "PIPE" on a pipe, "SERIAL" on the terminal
        const char* last_word;
        bool drawn;
    };
    const Case kCases[] = {
        {"COM1:", "DOOR", false},
        {"SERIAL", "DOOR", false},  // comm type 1 naming standard input, the terminal
        {"COM0:", "DOOR", true},   // the caller sits at the console
        {"COM1:", "LOCAL", true},  // the sysop runs it at the console
        {"PIPE", "DOOR", true},    // the caller's line is another descriptor
    };
    for (const Case& c : kCases) {
        test_support::ScratchDir dir;
        PtyChild child = spawn(25, [&c, &dir](int) {
            std::string text;
            std::string name = "DOOR.SYS";
            const std::string rest = "\r\n38400\r\nBBS\r\n1\r\nReal\r\nHandle\r\n50\r\n60\r\n1\r\n1\r\n";
            if (std::string(c.first_line) == "PIPE") {
                int fds[2];
                if (pipe(fds) != 0) return 2;
                name = "DOOR32.SYS";
                text = "2\r\n" + std::to_string(fds[0]) + rest;
            } else if (std::string(c.first_line) == "SERIAL") {
                name = "DOOR32.SYS";
                text = "1\r\n0" + rest;
            } else {
                text = std::string(c.first_line) + "\r\n";
                for (int line = 2; line <= 31; ++line) text += "1\r\n";
            }
            test_support::write_file(dir.file(name), text);
            app::start_sequence({"-D", dir.file(name), "-", c.last_word});
            return screen_terminal_active() ? 1 : 0;
        });
        EXPECT_EQ(finish(child), c.drawn ? 1 : 0) << c.first_line << " " << c.last_word;
        if (!c.drawn) {
            EXPECT_EQ(child.drawn, "") << c.first_line;
        }
    }
}

TEST(ScreenDrawTest, HeadlessWhenForcedOrTheTerminalCannotShowTheScreen) {
    struct Case {
        const char* term;      // nullptr: not set
        const char* headless;  // nullptr: not set
        bool drawn;
    };
    const Case kCases[] = {
        {"xterm", nullptr, true},  {"xterm", "0", true},      {"xterm", "1", false},
        {"dumb", nullptr, false},  {nullptr, nullptr, false}, {"no-such-terminal", nullptr, false},
    };
    for (const Case& c : kCases) {
        PtyChild child = spawn(25, [&c](int) {
            if (c.term) setenv("TERM", c.term, 1); else unsetenv("TERM");
            if (c.headless) setenv("TAVLORIN_HEADLESS", c.headless, 1);
            local_screen_start();
            screen_tell_not_drawn();
            console_write("text");
            screen_flush();
            if (screen_rows() != 25 || screen_row_text(1).substr(0, 4) != "text") return 2;
            return screen_terminal_active() ? 1 : 0;
        });
        EXPECT_EQ(finish(child), c.drawn ? 1 : 0) << (c.term ? c.term : "-") << " " << (c.headless ? c.headless : "-");
        if (c.headless && std::string(c.headless) == "1") {
            EXPECT_EQ(child.drawn, "");
        } else if (!c.drawn) {
            // A terminal it cannot draw on gets one plain line saying why,
            // or the sysop faces a blank terminal that seems to hang.
            const std::string said = std::string("the terminal type \"") + (c.term ? c.term : "") + "\"";
            EXPECT_NE(child.drawn.find(said), std::string::npos) << child.drawn;
            EXPECT_NE(child.drawn.find("the sysop's screen is not drawn"), std::string::npos) << child.drawn;
            EXPECT_EQ(child.drawn.find('\x1b'), std::string::npos) << child.drawn;
        }
    }
    // Not when that terminal is the caller's line: the caller gets no word of it.
    PtyChild on_the_line = spawn(25, [](int) {
        setenv("TERM", "dumb", 1);
        local_screen_start();
        screen_set_caller_line_fd(0);
        screen_tell_not_drawn();
        return screen_terminal_active() ? 1 : 0;
    });
    EXPECT_EQ(finish(on_the_line), 0);
    EXPECT_EQ(on_the_line.drawn, "");
}

// Text for a drawn screen waits for the next drawing, where the lines that
// scrolled out by then are passed over; a bell among them must still ring,
// and the model reads as if every line had been put on it at once.
TEST(ScreenDrawTest, KeptTextStillRingsItsBellAndReadsBackWhole) {
    for (const bool bell : {true, false}) {
        PtyChild child = spawn(25, [bell](int) {
            local_screen_start();
            // The cursor on the bottom row first: from there on, text that
            // many line feeds follow has scrolled out of the window.
            for (int n = 0; n < 30; ++n) console_write("before\r\n");
            if (cursor_row() != window_bottom()) return 5;
            console_write(bell ? "ring\a\r\n" : "ring\r\n");
            for (int n = 0; n < 40; ++n) console_write("line " + std::to_string(n) + "\r\n");
            console_write("last");
            if (screen_row_text(window_bottom()).substr(0, 4) != "last") return 3;
            if (cursor_column() != 5) return 4;
            screen_flush();
            return 0;
        });
        EXPECT_EQ(finish(child), 0) << (bell ? "with" : "without") << " a bell";
        EXPECT_EQ(child.drawn.find('\a') != std::string::npos, bell);
        EXPECT_NE(child.drawn.find("last"), std::string::npos);
    }
}

TEST(ScreenDrawTest, SuspendGivesTheTerminalBackAndResumeRedraws) {
    PtyChild child = spawn(25, [](int fd) {
        local_screen_start();
        console_write("before the shell");
        screen_flush();
        screen_suspend();
        if (screen_terminal_active()) return 3;
        report(fd, 'S');
        uint8_t go = 0;
        if (read(STDIN_FILENO, &go, 1) != 1) return 4;  // the shell's turn
        screen_resume();
        return screen_terminal_active() ? 0 : 5;
    });
    ASSERT_TRUE(collect(child, 1));
    EXPECT_TRUE(drawn_shows(child, "\x1b[?1049l"));
    std::size_t suspended_at = child.drawn.size();
    ASSERT_EQ(write(child.master, "\n", 1), 1);
    EXPECT_EQ(finish(child), 0);
    std::string after = child.drawn.substr(suspended_at);
    EXPECT_NE(after.find("\x1b[?1049h"), std::string::npos);
    EXPECT_NE(after.find("before the shell"), std::string::npos);  // redrawn in full
}

TEST(ScreenDrawTest, CrashGivesTheTerminalBack) {
    PtyChild child = spawn(25, [](int) {
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        local_screen_start();
        console_write("about to fail");
        screen_flush();
        std::abort();
        return 0;
    });
    EXPECT_EQ(finish(child), 128 + SIGABRT);
    std::size_t drawn = child.drawn.find("about to fail");
    ASSERT_NE(drawn, std::string::npos);
    EXPECT_NE(child.drawn.find("\x1b[?1049l", drawn), std::string::npos);
}

}  // namespace
