// The sysop's shell and the running of the command interpreter.
#include "console/dos_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lifecycle/startup.h"
#include "platform/environment.h"
#include "serial/fossil.h"
#include "serial/serial_port.h"
#include "terminal/line_input.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"
#include "terminal/screen_draw.h"

extern char** environ;

namespace console {

namespace {

constexpr char kDefaultInterpreter[] = "/bin/sh";

// Whether our process group owns the terminal now.
bool in_foreground(int tty) { return tty >= 0 && tcgetpgrp(tty) == getpgrp(); }

// An interactive shell may have moved the terminal to a process group of its
// own; take it back, or drawing would stop the door.
void take_terminal_back(int tty) {
    if (tty < 0 || tcgetpgrp(tty) == getpgrp()) return;
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTTOU, &ignore, &previous);
    tcsetpgrp(tty, getpgrp());
    sigaction(SIGTTOU, &previous, nullptr);
}

// Starts the interpreter and waits for it. The child gets every signal's
// default action and an empty mask back: the door ignores Ctrl-C and
// friends, and the program it runs must not inherit that. `closed_fd`, when
// not -1, is not handed to it.
void spawn_and_wait(const std::string& program, std::string_view command, int stdio_fd, int closed_fd) {
    std::string c_flag = "-c";
    std::string command_text(command);
    std::string program_copy = program;
    char* argv_with[] = {program_copy.data(), c_flag.data(), command_text.data(), nullptr};
    char* argv_without[] = {program_copy.data(), nullptr};
    char** argv = command.empty() ? argv_without : argv_with;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdio_fd >= 0)
        for (int target = 0; target <= 2; ++target) posix_spawn_file_actions_adddup2(&actions, stdio_fd, target);
    if (closed_fd > 2 && closed_fd != stdio_fd) posix_spawn_file_actions_addclose(&actions, closed_fd);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ) == 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

void write_to_terminal(int tty, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(tty, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string command_interpreter() {
    const support::Text& comspec = support::env_values.comspec;
    return comspec.empty() ? std::string(kDefaultInterpreter) : std::string(comspec);
}

void run_interpreter(std::string_view command, bool on_sysop_terminal) {
    terminal::screen_suspend();
    int tty = terminal::screen_tty_fd();
    bool foreground = in_foreground(tty);

    int stdio_fd = -1;
    int null_fd = -1;
    int caller_fd = -1;
    if (on_sysop_terminal) {
        // The sysop's shell has no business with the caller's connection
        // (a descriptor the BBS handed over, not closed on exec): a job
        // left running from it would hold the connection open after the
        // call, and the caller would not be hung up on.
        caller_fd = serial::fossil_read_fd();
        // Without a sysop's terminal the shell must not reach the caller's
        // line, which may be the door's own standard input and output.
        if (tty < 0) null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        stdio_fd = tty >= 0 ? tty : null_fd;
        if (stdio_fd < 0) {
            terminal::screen_resume();
            return;
        }
    }
    spawn_and_wait(command_interpreter(), command, stdio_fd, caller_fd);
    if (null_fd >= 0) close(null_fd);
    if (foreground) take_terminal_back(tty);
    terminal::screen_resume();
}

void dos_shell() {
    using support::run;
    terminal::full_window();
    terminal::local_clear();
    terminal::new_line();
    terminal::new_line();
    terminal::log_message("Sysop exited to DOS at @SYSTIME@", true);
    serial::serial_drain();

    support::Text notice = "\r\nType EXIT to return to " + run.program_title + "\r\n";
    terminal::console_write(notice);
    terminal::screen_suspend();
    // The terminal shows its own screen now; say it there too.
    if (terminal::screen_tty_fd() >= 0) write_to_terminal(terminal::screen_tty_fd(), notice);
    run_interpreter("", true);

    if (!run.start_dir.empty()) platform::change_dir(run.start_dir);

    terminal::local_clear();
    terminal::set_line_counter(1);
    terminal::new_line();
    terminal::new_line();
    terminal::log_message("Sysop back from DOS at @SYSTIME@", true);
    terminal::new_line();
    terminal::request_reprompt();
}

}  // namespace console
