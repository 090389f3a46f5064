// The output pipeline and the caller log.
#include "terminal/output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/environment.h"
#include "platform/system_calls.h"
#include "serial/serial_port.h"
#include "support/capture.h"
#include "support/door_data.h"
#include "support/failure.h"
#include "support/file_access.h"
#include "support/format.h"
#include "terminal/ansi_interpreter.h"
#include "terminal/colours.h"
#include "terminal/hooks.h"
#include "terminal/key_input.h"
#include "terminal/line_input.h"
#include "terminal/local_screen.h"
#include "terminal/macros.h"

namespace terminal {

int16_t line_counter = 0;
support::Text current_line;
bool print_all = false;

namespace {

uint32_t aborts_shown = 0;
// KELTRNS as it was at start.
bool translation_trace = false;

constexpr char kBell = 7;
constexpr std::size_t kLogEntryWidth = 62;
constexpr std::size_t kPrintMax = 128;
// How long a printer may take nothing before it counts as timed out.
constexpr auto kPrinterTimeout = std::chrono::seconds(2);
constexpr std::size_t kMessageMax = 128;

char hand_over_switch(support::Field f) {
    return static_cast<char>(support::pcb_sys.bytes[f.offset]);
}

// Printer N is the device or file named by LPT<N>, else /dev/lp<N-1>.
std::string printer_device(int16_t port) {
    std::string named = platform::env("LPT" + std::to_string(port));
    if (!named.empty()) return named;
    return "/dev/lp" + std::to_string(port - 1);
}

// Waits, until `until`, for room for more of the text. A device whose driver
// cannot be watched (the parallel port's answers every poll at once, while
// a busy printer keeps refusing) is looked at again in short steps when it
// refused again after a poll that said there was room.
bool printer_takes_more(int fd, std::chrono::steady_clock::time_point until, bool refused_again) {
    using namespace std::chrono;
    constexpr auto kStep = milliseconds(10);
    if (refused_again) {
        const auto left = until - steady_clock::now();
        if (left <= steady_clock::duration::zero()) return false;
        const timespec pause{0, duration_cast<nanoseconds>(std::min<steady_clock::duration>(left, kStep)).count()};
        ::nanosleep(&pause, nullptr);
    }
    for (;;) {
        auto left = duration_cast<milliseconds>(until - steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watch{fd, POLLOUT, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready > 0) return (watch.revents & POLLOUT) != 0;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// A printer that cannot take the text is the printer time-out: printing stops.
void printer_timed_out() {
    support::set_text(support::pcb_sys.bytes, support::pcbsys::printer_on, " 0");
    print_all = false;
}

}  // namespace

// KELTRNS, cut to 20 characters and upper-cased, is "ON".
bool keltrns_on() {
    const char* value = std::getenv("KELTRNS");
    if (value == nullptr) return false;
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return upper(value[0]) == 'O' && upper(value[1]) == 'N' && value[2] == '\0';
}

void output_start() {
    translation_trace = keltrns_on();
    aborts_shown = 0;
    line_counter = 0;
    current_line.clear();
    print_all = false;
}

void set_line_counter(int16_t value) { line_counter = value; }

void set_print_all(bool on) { print_all = on; }

uint32_t abort_count() { return aborts_shown; }

bool output_aborted_since(uint32_t& mark) {
    if (abort_requested()) return true;
    if (!output_aborted()) mark = aborts_shown;
    return aborts_shown != mark;
}

void abort_output() {
    serial::purge_line();
    line_counter = kAbortRequestCount;
    local_key_queue.clear();
    type_ahead.clear();
}

namespace {

// As get_key does around its keys: a chat begun here set its activity,
// which nothing else would give back.
void dispatch_sysop_key(uint8_t scan) {
    const char activity = activity_code;
    terminal_hooks().sysop_key(scan);
    if (activity_code != activity) {
        set_activity(activity);
        terminal_hooks().draw_status_line(0);
    }
}

// The sysop's keys that wait, taken in before a text goes out. Apart from
// before_output, which asks at every text whether any wait at all.
[[gnu::noinline]] void take_sysop_keys() {
    if (local_key_queue_full()) {
        // Typed keys the queue cannot take wait on the keyboard, in order
        // (a paste into a chat, whose every echo is output, outran the
        // queue and lost every other key); the console's keys and ^K still
        // act at once.
        const support::Text key = take_key_ahead_of_typed();
        if (key.size() == 2) {
            dispatch_sysop_key(static_cast<uint8_t>(key[1]));
        } else if (key.size() == 1) {
            abort_output();
        }
        return;
    }
    int key = local_read_key();
    if (key == 0) {
        dispatch_sysop_key(static_cast<uint8_t>(local_read_key()));
    } else if (key == 11) {
        abort_output();
    } else if (key != 227) {
        queue_local_key(static_cast<char>(key));
    }
}

// The abort request, and the sysop's keys taken in, before a text goes out.
void before_output() {
    if (abort_requested()) {
        line_counter = kAbortedCount;
        ++aborts_shown;
        display_line("^K");
    }
    if (local_key_waiting()) take_sysop_keys();
}

}  // namespace

void output_raw(std::string_view text) {
    before_output();
    if (text.empty()) return;

    if (!support::caller.local_connect) serial::serial_send(text);
    if (support::run.debug_mode) support::capture_write(text);
    if (print_all) print_text(text);

    if (text.front() == kBell && hand_over_switch(support::pcbsys::caller_alarm) == ' ')
        text.remove_prefix(1);

    if (!text.empty()) {
        if (text.front() == '\r') {
            current_line.clear();
        } else {
            // Only what fits is copied: the line is kept to its limit.
            if (current_line.size() < support::kTextMax)
                current_line.append(text.substr(0, std::min(text.size(), support::kTextMax - current_line.size())));
            if (current_line.size() > support::kTextMax) current_line.resize(support::kTextMax);
        }
    }

    if (hand_over_switch(support::pcbsys::display_on) == '-') console_write(text);
}

void output_char(char c) { output_raw(std::string_view(&c, 1)); }

void output_bell() { output_char(kBell); }

void output_spaces(int count) {
    if (count <= 0) return;
    static const std::string kSpaces(255, ' ');
    output_raw(std::string_view(kSpaces).substr(0, static_cast<std::size_t>(count > 255 ? 255 : count)));
}

void new_line() {
    serial::serial_throttle();
    terminal_hooks().check_carrier();
    if (print_all || local_keys_possible()) {
        output_raw("\r");
        output_raw("\n");
    } else {
        // What "\r" and then "\n" through output_raw come to, in one go:
        // with no local key to take in between, nothing can come between.
        before_output();
        if (!support::caller.local_connect) serial::serial_send("\r\n");
        if (support::run.debug_mode) support::capture_write("\r\n");
        current_line.assign(1, '\n');
        if (hand_over_switch(support::pcbsys::display_on) == '-') console_write("\r\n");
    }
    // Counting stops at the top of the aborted range: a long listing without
    // a page pause must not count its way into an abort request and get cut
    // off with a "^K" nobody typed.
    if (line_counter < kLastCountedLine) ++line_counter;
}

void display_raw(std::string_view text) {
    trace_text(text);
    output_raw(text);
}

void display_raw_line(std::string_view text) {
    display_raw(text);
    new_line();
}

namespace {

// A text cut at the limit may end inside an escape sequence; sent so, the
// sequence takes the line end that follows into it on terminals that skip
// what they do not know inside one (the sysop's screen among them), and the
// rows run together. The unfinished sequence is left out: it could not act.
// This looks for the last ESC; cut_open_sequence below mostly needs less.
[[gnu::noinline]] std::string_view cut_open_sequence_found(std::string_view text) {
    const void* found = ::memrchr(text.data(), '\x1B', text.size());
    if (found == nullptr) return text;
    const std::size_t esc = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    for (std::size_t i = esc + 1; i < text.size(); ++i)
        if (ansi_sequence_letter(text[i])) return text;
    return text.substr(0, esc);
}

// A letter after the last ESC ends its sequence: looking back from the end,
// mostly a letter comes within a few bytes (a word, a colour's 'm'), before
// any ESC.
[[gnu::always_inline]] inline std::string_view cut_open_sequence(std::string_view text) {
    constexpr std::size_t kLookBack = 16;
    const std::size_t stop = text.size() > kLookBack ? text.size() - kLookBack : 0;
    for (std::size_t i = text.size(); i > stop; --i) {
        const char c = text[i - 1];
        if (ansi_sequence_letter(c)) return text;
        if (c == '\x1B') return text.substr(0, i - 1);
    }
    return stop == 0 ? text : cut_open_sequence_found(text);
}

// Only a text at the limit can have been cut.
std::string_view without_open_sequence(std::string_view text) {
    return text.size() < support::kTextMax ? text : cut_open_sequence(text);
}

// Whether text as written ends inside a sequence.
bool ends_open(std::string_view text) { return cut_open_sequence(text).size() < text.size(); }

// An expansion cut at the limit may grow shorter again when a name in front
// of the cut vanishes after it (@BEEP@, an @X00, a shorter value): the
// sequence the cut left unfinished then ends a text below the limit. One
// the text as written (what the expansion started from) ended with is left
// as it was written.
std::string_view expanded_without_open_sequence(std::string_view expanded, std::string_view written) {
    const std::string_view cut = cut_open_sequence(expanded);
    if (cut.size() == expanded.size() || expanded.size() >= support::kTextMax) return cut;
    return ends_open(written) ? expanded : cut;
}

}  // namespace

void display(std::string_view text) {
    trace_text(text);
    const std::string_view written = text.substr(0, std::min(text.size(), support::kTextMax));
    // Nothing to expand: no copy.
    if (!has_macro_character(text)) {
        output_raw(without_open_sequence(written));
        return;
    }
    // The expansion works in a buffer kept from line to line, so that a line
    // costs no allocation; a display started while one expands (the pause
    // prompt of @WAIT@) takes a buffer of its own.
    static support::Text kept;
    static bool in_use = false;
    struct Taken {
        bool kept;
        ~Taken() {
            if (kept) in_use = false;
        }
    } taken{!in_use};
    support::Text own;
    support::Text& work = taken.kept ? kept : own;
    in_use = true;
    work.assign(written);
    expand_macros(work);
    // written is not work's storage: work is kept or own.
    output_raw(expanded_without_open_sequence(work, written));
}

void display_line(std::string_view text) {
    display(text);
    new_line();
}

void erase_line(int count) {
    if (print_all) print_text("\n");
    int length = static_cast<int>(current_line.size());
    if (graphics_on) {
        display_raw("\r\x1b[K");
    } else {
        output_char('\r');
        output_spaces(count + length);
        output_char('\r');
    }
    send_default_colour();
}

bool translation_trace_on() { return translation_trace; }

void trace_text(std::string_view text) {
    if (text.size() < 3) return;
    if (!translation_trace_on()) return;
    std::string traced;
    traced.reserve(text.size() + 2);
    traced += '{';
    traced += text;
    traced += '}';
    output_raw(support::cut(traced));
    new_line();
}

void print_text(std::string_view text) {
    text = text.substr(0, std::min(text.size(), kPrintMax));
    int16_t port = support::pcb_dat.printer_port;
    if (port == 0 || text.empty()) return;
    // Never blocking: a printer that takes nothing (offline, out of paper, a
    // pipe to a spooler that is not running) times out as a DOS printer did,
    // instead of holding the door beyond any hang-up.
    int fd = ::open(printer_device(port).c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        printer_timed_out();
        return;
    }
    // The time-out runs from the last byte taken, not from each refusal.
    auto until = std::chrono::steady_clock::now() + kPrinterTimeout;
    bool refused_again = false;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = platform::system_calls().write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            until = std::chrono::steady_clock::now() + kPrinterTimeout;
            refused_again = false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!printer_takes_more(fd, until, refused_again)) break;
            refused_again = true;
        } else {
            break;
        }
    }
    ::close(fd);
    if (done < text.size()) printer_timed_out();
}

void log_line(std::string_view text) {
    support::Text entry = support::cut(text);
    expand_macros_for_log(entry);
    // A value from the caller's records (the name) may hold control bytes: in
    // the log (and on the log's printer) they would break the entry's line
    // or act on the sysop's terminal when the log is read, so they are kept
    // as blanks. Macro names in such a value stay as written.
    support::blank_control_bytes(entry);
    if (hand_over_switch(support::pcbsys::printer_on) == '-') print_text(entry + "\r\n");

    const support::Text& path = support::pcb_dat.caller_log_path;
    if (path.empty()) return;

    support::TextFile log;
    support::assign_text(log, path);
    if (support::text_append(log) != 0) return;
    entry.resize(kLogEntryWidth, ' ');
    support::text_write_line(log, entry);
    bool failed = support::text_write_failed(log);
    support::text_close(log);
    if (failed || support::text_write_failed(log)) support::run_time_failure(101);
}

void log_message(std::string_view text, bool show) {
    support::Text message = support::cut(text, kMessageMax);
    if (show) display_line("$WHITE$" + message);
    log_line("      " + message);
}

}  // namespace terminal
