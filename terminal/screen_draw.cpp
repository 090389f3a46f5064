// Drawing the local screen model on the sysop's terminal with ncursesw.
#include "terminal/screen_draw.h"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cwchar>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <curses.h>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "terminal/ansi_interpreter.h"
#include "terminal/cp437.h"
#include "terminal/local_keyboard.h"
#include "terminal/local_screen.h"

namespace terminal {

namespace {

// Bulk output redraws at most this often; waits and key reads draw at once.
constexpr auto kDrawInterval = std::chrono::milliseconds(20);
// While the picture changes, the clock is read for that at every few
// updates only (clock_read_due): output asks for an update twice for every
// text, microseconds apart at full speed. Every long wait draws.
constexpr uint8_t kUpdatesPerClockLook = 64;
constexpr int kEscDelayMs = 25;

// Sequences common terminals send for keys whose terminfo entry names
// another (PuTTY and tmux send ESC[1~ for Home and ESC[11~ for F1 under
// TERM=xterm, whose entry says ESC O H and ESC O P): taken as those keys
// where the entry leaves the sequence unbound, so that they do not arrive
// as Escape and typed characters.
struct ExtraKey {
    const char* sequence;
    int key;
};
constexpr std::array<ExtraKey, 14> kExtraKeys{{
    {"\x1b[1~", KEY_HOME}, {"\x1b[4~", KEY_END}, {"\x1b[7~", KEY_HOME}, {"\x1b[8~", KEY_END},
    {"\x1b[H", KEY_HOME},  {"\x1b[F", KEY_END},  {"\x1bOH", KEY_HOME},  {"\x1bOF", KEY_END},
    {"\x1b[11~", KEY_F(1)}, {"\x1b[12~", KEY_F(2)}, {"\x1b[13~", KEY_F(3)}, {"\x1b[14~", KEY_F(4)},
    {"\x1b[2~", KEY_IC},   {"\x1b[3~", KEY_DC},
}};

// A crash must still give the terminal back before the process dies.
constexpr std::array<int, 5> kCrashSignals = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Set by SIGWINCH, taken by the next keyboard read or wait's drawing.
// ncurses' own handler would let it notice the new size only in a later
// doupdate() or a read that finds a byte: a door waiting at a prompt does
// neither, and the picture stayed cut to the old size until the next
// status-line redraw.
volatile sig_atomic_t size_change_pending = 0;

// PC colour number to curses colour number (the same swap both ways).
constexpr std::array<short, 8> kPcToCurses = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN, COLOR_CYAN,
                                              COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

enum class Palette { kMono, kEight, kSixteen };

struct Drawer {
    bool active = false;     // a terminal is ours to draw on
    bool suspended = false;  // handed back for a shell
    int tty_fd = -1;
    int hold_fd = -1;  // this door's hold on the terminal (hold_terminal)
    FILE* tty_file = nullptr;
    SCREEN* screen = nullptr;
    WINDOW* input = nullptr;  // a pad keys are read from; reading never redraws
    Palette palette = Palette::kMono;
    std::array<attr_t, 256> attrs{};
    std::array<short, 256> pairs{};
    uint32_t drawn_generation = 0;
    bool full_redraw = true;
    int cursor_visibility = -1;
    std::chrono::steady_clock::time_point last_draw{};
    uint8_t updates_since_look = 0;  // updates of a changed picture since the clock was read
    int caller_line_fd = -1;
    termios shell_modes{};
    std::string reset_bytes;  // what the crash handler writes: leave the alternate screen etc.
    bool cleanup_registered = false;
    std::array<struct sigaction, kCrashSignals.size()> old_actions{};
    struct sigaction old_size_action{};
    bool size_handler_installed = false;
};

Drawer drawer;

bool headless_forced() {
    std::string value = platform::env("TAVLORIN_HEADLESS");
    return !value.empty() && value != "0";
}

// The device number of the process's controlling terminal (field 7 of
// /proc/self/stat), 0 when unknown.
dev_t controlling_tty_device() {
    FILE* stat_file = std::fopen("/proc/self/stat", "r");
    if (!stat_file) return 0;
    char buffer[1024];
    std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, stat_file);
    std::fclose(stat_file);
    buffer[got] = '\0';
    // The command name may hold blanks and parentheses; the fields start
    // after the last ')'.
    const char* rest = std::strrchr(buffer, ')');
    if (!rest) return 0;
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0, tty_nr = 0;
    if (std::sscanf(rest + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &session, &tty_nr) != 5) return 0;
    return static_cast<dev_t>(static_cast<unsigned>(tty_nr));
}

// Whether fd is the process's controlling terminal, the one drawn on.
bool is_controlling_terminal(int fd) {
    if (fd < 0 || !isatty(fd)) return false;
    pid_t session = tcgetsid(fd);
    if (session != -1 && session == getsid(0)) return true;
    struct stat line{};
    if (fstat(fd, &line) != 0) return false;
    dev_t tty = controlling_tty_device();
    if (tty != 0 && line.st_rdev == tty) return true;
    // The line may be /dev/tty itself.
    struct stat dev_tty{};
    return stat("/dev/tty", &dev_tty) == 0 && line.st_rdev == dev_tty.st_rdev;
}

// ncursesw decodes and encodes UTF-8 only under a UTF-8 character type.
void use_utf8_ctype() {
    if (std::setlocale(LC_CTYPE, "") && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C.utf8");
}

// A terminfo string without its padding marks, for a plain write().
std::string capability(const char* name) {
    char* value = tigetstr(const_cast<char*>(name));
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
    std::string out;
    for (const char* p = value; *p; ++p) {
        if (p[0] == '$' && p[1] == '<') {
            const char* end = std::strchr(p, '>');
            if (end) {
                p = end;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

void crash_handler(int signal_number) {
    if (drawer.active && !drawer.suspended && drawer.tty_fd >= 0) {
        // Only async-signal-safe calls here.
        ssize_t ignored = write(drawer.tty_fd, drawer.reset_bytes.data(), drawer.reset_bytes.size());
        (void)ignored;
        tcsetattr(drawer.tty_fd, TCSANOW, &drawer.shell_modes);
    }
    for (std::size_t i = 0; i < kCrashSignals.size(); ++i)
        if (kCrashSignals[i] == signal_number) sigaction(signal_number, &drawer.old_actions[i], nullptr);
    raise(signal_number);
}

void install_crash_handlers() {
    struct sigaction action{};
    action.sa_handler = crash_handler;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kCrashSignals.size(); ++i)
        sigaction(kCrashSignals[i], &action, &drawer.old_actions[i]);
}

void remove_crash_handlers() {
    for (std::size_t i = 0; i < kCrashSignals.size(); ++i)
        sigaction(kCrashSignals[i], &drawer.old_actions[i], nullptr);
}

extern "C" void note_size_change(int) { size_change_pending = 1; }

// Takes SIGWINCH over from ncurses (installed by newterm): the size is read
// and followed here (follow_size_change).
void install_size_handler() {
    struct sigaction action{};
    action.sa_handler = note_size_change;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    drawer.size_handler_installed = sigaction(SIGWINCH, &action, &drawer.old_size_action) == 0;
    size_change_pending = 0;
}

void remove_size_handler() {
    if (drawer.size_handler_installed) sigaction(SIGWINCH, &drawer.old_size_action, nullptr);
    drawer.size_handler_installed = false;
}

void program_end_cleanup() { screen_end(); }

// Colour pairs and attributes for all 256 PC attributes.
void prepare_attributes() {
    drawer.palette = Palette::kMono;
    if (has_colors() && start_color() == OK) {
        if (COLORS >= 16 && COLOR_PAIRS >= 129)
            drawer.palette = Palette::kSixteen;
        else if (COLORS >= 8 && COLOR_PAIRS >= 64)
            drawer.palette = Palette::kEight;
    }
    int foregrounds = drawer.palette == Palette::kSixteen ? 16 : 8;
    // Explicit pairs for every combination when the terminal has room for
    // one more than needed; otherwise light grey on black takes pair 0, the
    // terminal's own colours.
    bool spare = COLOR_PAIRS > foregrounds * 8;
    for (int attribute = 0; attribute < 256; ++attribute) {
        int foreground = attribute & 0x07;
        int background = (attribute >> 4) & 0x07;
        bool bright = (attribute & 0x08) != 0;
        bool blink = (attribute & 0x80) != 0;
        attr_t attrs = blink ? A_BLINK : A_NORMAL;
        short pair = 0;
        if (drawer.palette == Palette::kMono) {
            if (bright) attrs |= A_BOLD;
            if (background != 0) attrs |= A_REVERSE;
            else if (foreground == 1) attrs |= A_UNDERLINE;  // as on a monochrome adapter
        } else {
            short fg = kPcToCurses[static_cast<std::size_t>(foreground)];
            if (bright) {
                if (drawer.palette == Palette::kSixteen)
                    fg = static_cast<short>(fg + 8);
                else
                    attrs |= A_BOLD;
            }
            short bg = kPcToCurses[static_cast<std::size_t>(background)];
            // Light grey on black gets the lowest slot, so it can be pair 0.
            int fg_slot = fg ^ 7;
            pair = static_cast<short>(spare ? background * foregrounds + fg_slot + 1
                                            : background * foregrounds + fg_slot);
            if (pair != 0) init_pair(pair, fg, bg);
        }
        drawer.attrs[static_cast<std::size_t>(attribute)] = attrs;
        drawer.pairs[static_cast<std::size_t>(attribute)] = pair;
    }
}

// Which terminal row a screen row lands on: when the terminal is shorter than
// the screen its top rows are cut, so the status rows stay at the bottom.
int row_offset() { return std::max(0, screen_rows() - LINES); }

void draw_now() {
    if (!drawer.active || drawer.suspended) return;
    if (drawer.full_redraw) {
        screen_mark_all_changed();
        clearok(curscr, TRUE);
        drawer.full_redraw = false;
    }
    int rows = screen_rows();
    int offset = row_offset();
    int width = std::min(kScreenColumns, COLS);
    std::array<cchar_t, kScreenColumns> line{};
    for (int row = offset + 1; row <= rows; ++row) {
        if (!screen_row_changed(row)) continue;
        const ScreenCell* cells = screen_row_cells(row);
        for (int column = 0; column < width; ++column) {
            uint8_t byte = cells[column].character;
            wchar_t glyph[2] = {static_cast<wchar_t>(cp437_to_unicode(byte)), L'\0'};
            if (byte == 0x00 || byte == 0xFF) glyph[0] = L' ';
            std::size_t attribute = cells[column].attribute;
            setcchar(&line[static_cast<std::size_t>(column)], glyph, drawer.attrs[attribute],
                     drawer.pairs[attribute], nullptr);
        }
        mvwadd_wchnstr(stdscr, row - 1 - offset, 0, line.data(), width);
    }
    screen_mark_drawn();

    int cursor_y = cursor_row() - 1 - offset;
    int cursor_x = cursor_column() - 1;
    bool visible = !cursor_hidden() && cursor_y >= 0 && cursor_y < LINES && cursor_x < COLS;
    if (visible) wmove(stdscr, cursor_y, cursor_x);
    if ((visible ? 1 : 0) != drawer.cursor_visibility) {
        drawer.cursor_visibility = visible ? 1 : 0;
        curs_set(drawer.cursor_visibility);
    }
    leaveok(stdscr, visible ? FALSE : TRUE);
    wnoutrefresh(stdscr);
    doupdate();
    drawer.drawn_generation = screen_generation();
    drawer.last_draw = std::chrono::steady_clock::now();
}

// Follow the terminal's new size after ncurses has taken it over.
void follow_size() {
    if (direct_video) local_screen_set_rows(screen_rows_for(true, LINES));
    werase(stdscr);
    drawer.full_redraw = true;
}

// Tell ncurses the terminal's size as the terminal has it now.
void take_terminal_size() {
    winsize size{};
    if (ioctl(drawer.tty_fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0 &&
        (size.ws_row != LINES || size.ws_col != COLS))
        resize_term(size.ws_row, size.ws_col);
}

// After a SIGWINCH: the new size, and the picture drawn again in full (also
// when the size came back to what it was: the terminal may have cut it).
// Whether it did.
bool follow_size_change() {
    if (size_change_pending == 0 || !drawer.active || drawer.suspended) return false;
    size_change_pending = 0;
    take_terminal_size();
    screen_handle_resize();
    return true;
}

// ANSI colour order for PC colour numbers.
constexpr std::array<int, 8> kPcToAnsi = {0, 4, 2, 6, 1, 5, 3, 7};

bool plain_blank(const ScreenCell& cell) {
    return (cell.character == ' ' || cell.character == 0x00 || cell.character == 0xFF) &&
           (cell.attribute & 0x70) == 0;
}

std::string sgr_for(uint8_t attribute) {
    if (drawer.palette == Palette::kMono) return (attribute & 0x08) != 0 ? "\x1b[0;1m" : "\x1b[0m";
    std::string sgr = "\x1b[0";
    if ((attribute & 0x08) != 0) sgr += ";1";
    if ((attribute & 0x80) != 0) sgr += ";5";
    sgr += ";3" + std::to_string(kPcToAnsi[attribute & 0x07]);
    sgr += ";4" + std::to_string(kPcToAnsi[(attribute >> 4) & 0x07]) + "m";
    return sgr;
}

// The rows of the last picture that are in sight, down to the last one that
// shows anything, as text for the terminal's own screen: the terminal
// switches back from the screen drawn on when it is given back, and the
// sysop is to keep what the door showed last.
std::string last_picture() {
    const int first = row_offset() + 1;
    int last = screen_rows();
    auto blank_row = [](int row) {
        const ScreenCell* cells = screen_row_cells(row);
        for (int column = 0; column < kScreenColumns; ++column)
            if (!plain_blank(cells[column])) return false;
        return true;
    };
    while (last >= first && blank_row(last)) --last;
    const int width = std::min(kScreenColumns, COLS);
    std::string bytes;
    for (int row = first; row <= last; ++row) {
        const ScreenCell* cells = screen_row_cells(row);
        int end = width;
        while (end > 0 && plain_blank(cells[end - 1])) --end;
        int shown_attribute = -1;
        for (int column = 0; column < end; ++column) {
            const ScreenCell& cell = cells[column];
            if (cell.attribute != shown_attribute) {
                bytes += sgr_for(cell.attribute);
                shown_attribute = cell.attribute;
            }
            wchar_t glyph = static_cast<wchar_t>(cp437_to_unicode(cell.character));
            if (cell.character == 0x00 || cell.character == 0xFF) glyph = L' ';
            char encoded[MB_LEN_MAX];
            std::mbstate_t shift{};
            std::size_t n = std::wcrtomb(encoded, glyph, &shift);
            if (n == static_cast<std::size_t>(-1)) {
                bytes += '?';
            } else {
                bytes.append(encoded, n);
            }
        }
        bytes += "\x1b[0m\r\n";
    }
    return bytes;
}

// Whether leaving the curses screen takes the picture away: only a terminal
// with a screen of its own for full-screen programs switches back from it.
bool terminal_switches_screens() {
    const char* leave = tigetstr("rmcup");
    return leave != nullptr && leave != reinterpret_cast<const char*>(-1) && *leave != '\0';
}

void leave_last_picture() {
    if (drawer.tty_fd < 0) return;
    const std::string bytes = last_picture();
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(drawer.tty_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // a terminal that has gone takes nothing
        }
    }
}

void end_drawing(bool leave_picture);

void give_back_terminal(bool leave_picture) {
    if (!drawer.screen) return;
    const bool drawn = !drawer.suspended;
    const bool picture_goes = drawn && leave_picture && terminal_switches_screens();
    if (drawn) endwin();
    if (picture_goes) leave_last_picture();
    remove_size_handler();
    delscreen(drawer.screen);
    drawer.screen = nullptr;
    drawer.input = nullptr;
    if (drawer.tty_file) std::fclose(drawer.tty_file);
    drawer.tty_file = nullptr;
    drawer.tty_fd = -1;
    if (drawer.hold_fd >= 0) close(drawer.hold_fd);
    drawer.hold_fd = -1;
    remove_crash_handlers();
}

}  // namespace

// ---------------------------------------------------------------- start ---

namespace {

// Set when the terminal's type kept it from being drawn on; told once the
// caller's line is known, since that may be this very terminal.
bool undrawn_type = false;

// One door draws on a terminal at a time. Nodes that a BBS starts from its
// own terminal would draw over each other, and the later one, taking the
// earlier one's raw modes for the terminal's own, would give the terminal
// back raw once both had ended. The hold is a name in the abstract socket
// namespace: nothing is left on disk, and it goes with the process. Returns
// the hold, kTerminalHeld when another door has it, kNoHold when none can be
// taken (the terminal is then drawn on as before).
constexpr int kTerminalHeld = -1;
constexpr int kNoHold = -2;

int hold_terminal(dev_t device) {
    if (device == 0) return kNoHold;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNoHold;
    const std::string name = "tavlorin-terminal-" + std::to_string(static_cast<unsigned long long>(device));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    const int error = errno;
    close(fd);
    return error == EADDRINUSE ? kTerminalHeld : kNoHold;
}

}  // namespace

bool screen_draw_start() {
    if (drawer.active) return true;
    undrawn_type = false;
    if (headless_forced()) return false;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    if (drawer.caller_line_fd >= 0 && is_controlling_terminal(drawer.caller_line_fd)) {
        close(fd);
        return false;
    }
    // Another job has the terminal (the BBS runs in the background of a shell,
    // or starts each door in a process group of its own): taking it would stop
    // the door on SIGTTOU while the caller waits.
    pid_t foreground = tcgetpgrp(fd);
    if (foreground > 0 && foreground != getpgrp()) {
        close(fd);
        return false;
    }
    const int hold = hold_terminal(controlling_tty_device());
    if (hold == kTerminalHeld) {
        close(fd);
        return false;
    }
    // Every way out below that does not draw lets the hold go again.
    struct HoldKeeper {
        int fd;
        ~HoldKeeper() {
            if (fd >= 0) close(fd);
        }
    } keeper{hold};
    use_utf8_ctype();
    tcgetattr(fd, &drawer.shell_modes);
    FILE* file = fdopen(fd, "r+");
    if (!file) {
        close(fd);
        return false;
    }
    SCREEN* screen = newterm(nullptr, file, file);
    if (!screen) {
        undrawn_type = true;
        std::fclose(file);
        return false;
    }
    set_term(screen);
    // A terminal that cannot place the cursor cannot show the screen.
    if (capability("cup").empty()) {
        reset_shell_mode();
        delscreen(screen);
        undrawn_type = true;
        std::fclose(file);
        return false;
    }
    drawer.tty_fd = fd;
    drawer.tty_file = file;
    drawer.screen = screen;
    drawer.hold_fd = keeper.fd;
    keeper.fd = -1;
    set_escdelay(kEscDelayMs);
    raw();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    idlok(stdscr, TRUE);
    scrollok(stdscr, FALSE);
    drawer.input = newpad(1, 1);
    keypad(drawer.input, TRUE);
    nodelay(drawer.input, TRUE);
    for (const ExtraKey& extra : kExtraKeys)
        if (key_defined(extra.sequence) == 0) define_key(extra.sequence, extra.key);
    prepare_attributes();

    drawer.reset_bytes = capability("sgr0") + capability("cnorm") + capability("rmcup");
    drawer.active = true;
    drawer.suspended = false;
    drawer.full_redraw = true;
    drawer.cursor_visibility = -1;
    // The first picture waits like any other (for the interval, or the first
    // wait): start-up writes much of the screen in its first milliseconds.
    drawer.last_draw = std::chrono::steady_clock::now();
    install_crash_handlers();
    install_size_handler();
    if (!drawer.cleanup_registered) {
        drawer.cleanup_registered = true;
        platform::at_program_end(program_end_cleanup);
        std::atexit(program_end_cleanup);
    }
    return true;
}

void screen_set_caller_line_fd(int fd) {
    drawer.caller_line_fd = fd;
    // Nothing is left on it: the terminal is the caller's.
    if (drawer.active && is_controlling_terminal(fd)) end_drawing(false);
}

void screen_tell_not_drawn() {
    if (!undrawn_type) return;
    undrawn_type = false;
    if (drawer.caller_line_fd >= 0 && is_controlling_terminal(drawer.caller_line_fd)) return;
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    std::string notice = "Tavlorin: the terminal type \"" + platform::env("TERM") +
                         "\" is unknown here or cannot place the cursor; the sysop's screen is not drawn "
                         "and the sysop's keys do not work.\r\n";
    ssize_t ignored = ::write(fd, notice.data(), notice.size());
    (void)ignored;
    close(fd);
}

bool screen_terminal_active() { return drawer.active && !drawer.suspended; }

int screen_terminal_rows() { return drawer.active ? LINES : 0; }

bool screen_terminal_mono() { return drawer.active && drawer.palette == Palette::kMono; }

int screen_tty_fd() { return drawer.active ? drawer.tty_fd : -1; }

// -------------------------------------------------------------- drawing ---

void screen_update() {
    if (!drawer.active || drawer.suspended) return;
    // The text kept for the model goes on it only once a drawing is due.
    if (!drawer.full_redraw && !platform::clock_read_due(drawer.updates_since_look, kUpdatesPerClockLook)) return;
    if (!drawer.full_redraw && !screen_may_have_changed(drawer.drawn_generation)) return;
    if (std::chrono::steady_clock::now() - drawer.last_draw < kDrawInterval) return;
    if (!drawer.full_redraw && screen_generation() == drawer.drawn_generation) return;
    draw_now();
}

void screen_flush() {
    if (!drawer.active || drawer.suspended) return;
    // Not in screen_update: that runs inside every console text, where a
    // status-line drawing still holds the old caller rows.
    if (follow_size_change()) return;
    if (!drawer.full_redraw && screen_generation() == drawer.drawn_generation) return;
    draw_now();
}

void screen_bell() {
    if (drawer.active && !drawer.suspended) beep();
}

void screen_suspend() {
    if (!drawer.active || drawer.suspended) return;
    screen_flush();
    endwin();
    drawer.suspended = true;
}

void screen_resume() {
    if (!drawer.active || !drawer.suspended) return;
    drawer.suspended = false;
    // A size change during the shell went to the shell, not to us.
    size_change_pending = 0;
    take_terminal_size();
    follow_size();
    drawer.cursor_visibility = -1;
    draw_now();
}

namespace {

void end_drawing(bool leave_picture) {
    if (!drawer.active) return;
    // What is still held back by the frame limit is the last the sysop sees.
    if (!drawer.suspended) draw_now();
    give_back_terminal(leave_picture);
    drawer.active = false;
    drawer.suspended = false;
}

}  // namespace

void screen_end() { end_drawing(true); }

void screen_handle_resize() {
    if (!drawer.active || drawer.suspended) return;
    follow_size();
    draw_now();
}

// ------------------------------------------------------------------ keys ---

bool screen_next_key_event(KeyEvent& event) {
    follow_size_change();
    while (drawer.active && !drawer.suspended) {
        wint_t value = 0;
        int result = wget_wch(drawer.input, &value);
        if (result == ERR) return false;
        if (result == KEY_CODE_YES && value == KEY_RESIZE) {
            screen_handle_resize();
            continue;
        }
        event = KeyEvent{result == KEY_CODE_YES, static_cast<uint32_t>(value)};
        return true;
    }
    return false;
}

}  // namespace terminal
