// Key input: the local key queue, the key input file, the local keyboard and
// the caller's line, merged by get_key, which also runs the per-second work
// of a waiting door (time limit, carrier, inactivity limit, status line).
#include "terminal/key_input.h"

#include "platform/clock.h"
#include "serial/serial_port.h"
#include "support/door_data.h"
#include "support/failure.h"
#include "support/file_access.h"
#include "terminal/hooks.h"
#include "terminal/key_codes.h"
#include "terminal/local_keyboard.h"
#include "terminal/output.h"

namespace terminal {

support::Text local_key_queue;
char activity_code = '0';
bool key_from_caller = false;

namespace {

constexpr std::size_t kQueueMax = 255;

using namespace terminal::keys;

// A wait longer than this starts its count again, so a limit above it is
// never reached.
constexpr int32_t kLongestWait = 9999;
constexpr int32_t kSecondsPerMinute = 60;
// Bells warn of the inactivity limit in the last seconds before it.
constexpr int32_t kWarningSeconds = 90;
// During a sysop chat the inactivity count starts again from this second on.
constexpr int32_t kChatRestartSeconds = 55;

// Seconds of the minute at which the status line is redrawn.
constexpr int32_t kRedrawSeconds[] = {2, 30, 55, 58};
// Seconds of the minute at which node-chat requests are polled.
constexpr int32_t kChatPollSeconds[] = {10, 20, 40};

constexpr int kReadError = 100;

struct KeyFile {
    support::TextFile file;
    bool open = false;
};

struct KeyInputState {
    KeyFile key_file;
    WaitPassHook wait_pass_hook = nullptr;
    uint8_t last_key = 0;  // what get_key returned last
};
KeyInputState state;

template <std::size_t N>
bool listed(const int32_t (&table)[N], int32_t value) {
    for (int32_t entry : table)
        if (entry == value) return true;
    return false;
}

// Node-chat requests belong to the sysop console extras; there are none here.
void poll_node_chat() {}

void close_key_file() {
    KeyFile& kf = state.key_file;
    kf.open = false;
    support::text_close(kf.file);
    if (support::dos_error() != 0) support::run_time_failure(support::dos_error());
}

// The next character of the key input file; -1 when it has ended (and is
// now closed).
int key_file_char() {
    KeyFile& kf = state.key_file;
    if (support::at_end(kf.file)) {
        // An end without data after a refused read is a read failure, not
        // the end of the file.
        bool failed = kf.file.end == 0 && support::dos_error() != 0;
        close_key_file();
        if (failed) support::run_time_failure(kReadError);
        return -1;
    }
    int c = support::text_read_char(kf.file);
    if (c < 0) support::run_time_failure(kReadError);
    return c;
}

uint8_t take_queued_key() {
    auto key = static_cast<uint8_t>(local_key_queue.front());
    local_key_queue.erase(0, 1);
    return key;
}

// A local key for the program, or 255 when it was the sysop console's.
uint8_t read_local_key() {
    key_from_caller = false;
    uint8_t key = local_read_key();
    if (key == kExtendedPrefix) {
        terminal_hooks().sysop_key(local_read_key());
        return kNoKey;
    }
    return key == kLetGo ? kNoKey : key;
}

// The waiting loop; returns the key.
uint8_t wait_for_key() {
    serial::serial_drain();
    serial::serial_flow_control(false);
    int32_t start = platform::call_seconds_since_midnight();
    int32_t last = 0;
    int32_t limit = static_cast<int32_t>(support::pcb_dat.keyboard_timeout) * kSecondsPerMinute;

    for (;;) {
        if (state.wait_pass_hook != nullptr) state.wait_pass_hook();
        // Output that stood still for the inactivity limit let the caller go.
        if (terminal_hooks().take_stalled_output_notice()) {
            keyboard_timeout_expired();
            return kLetGo;
        }
        terminal_hooks().check_time_limit();
        if (support::caller.local_connect) terminal_hooks().check_carrier();
        if (support::run.dump_user) return kLetGo;

        if (local_key_waiting()) return read_local_key();

        if (output_aborted()) return kCtrlK;

        if (!support::caller.local_connect) {
            key_from_caller = true;
            if (!serial::carrier_present()) {
                terminal_hooks().check_carrier();
                if (!serial::carrier_present()) return kLetGo;
            }
            if (serial::serial_byte_waiting()) {
                uint8_t byte = serial::serial_receive();
                // 227 on the line is the driver's lost-carrier value, never a key.
                if (byte != kLetGo) return byte;
            }
        }

        int32_t elapsed = platform::call_seconds_since_midnight() - start;
        if (elapsed < 0 || elapsed > kLongestWait) {
            elapsed = 0;
            start = platform::call_seconds_since_midnight();
        }

        if (elapsed == last) {
            serial::release_time_slice();
        } else {
            if (limit > 0 && elapsed >= limit) {
                keyboard_timeout_expired();
                return kLetGo;
            }
            int32_t second = elapsed % kSecondsPerMinute;
            if (listed(kChatPollSeconds, second)) poll_node_chat();
            if (listed(kRedrawSeconds, second)) {
                terminal_hooks().draw_status_line(0);
                if (elapsed >= kChatRestartSeconds && support::run.chat_active)
                    start = platform::call_seconds_since_midnight();
                // No warning of a limit that a chat does not let come.
                if (limit > 0 && limit - elapsed < kWarningSeconds && !support::run.chat_active) output_bell();
            }
        }
        last = elapsed;
    }
}

}  // namespace

void key_input_start() {
    local_key_queue.clear();
    activity_code = '0';
    key_from_caller = false;
    if (state.key_file.open) {
        state.key_file.open = false;
        support::text_close(state.key_file.file);
    }
    state = KeyInputState{};
}

// A key typed while the queue is full is dropped: the sysop is typing far
// ahead of anything the door will read.
void set_local_keys(std::string_view keys) { local_key_queue = keys; }

void set_activity(char code) { activity_code = code; }

void queue_local_key(char key) {
    if (local_key_queue.size() < kQueueMax) local_key_queue.push_back(key);
}

bool local_key_queue_full() { return local_key_queue.size() >= kQueueMax; }

bool open_key_input_file(std::string_view name) {
    KeyFile& kf = state.key_file;
    if (kf.open) close_key_file();
    support::assign_text(kf.file, name);
    kf.open = support::text_open_read(kf.file) == 0;
    return kf.open;
}

bool key_input_file_open() { return state.key_file.open; }

uint8_t get_key() {
    const char activity = activity_code;
    uint8_t key = kNoKey;
    bool have_key = false;

    if (!local_key_queue.empty()) {
        // The queue holds the sysop's keys (typed while output ran, or a
        // stored text): local keys, whoever typed last.
        key_from_caller = false;
        key = take_queued_key();
        have_key = true;
    } else if (state.key_file.open) {
        int c = key_file_char();
        if (c >= 0) {
            key_from_caller = false;
            key = static_cast<uint8_t>(c);
            have_key = true;
        }
    }
    if (!have_key) key = wait_for_key();

    if (activity_code != activity) {
        activity_code = activity;
        terminal_hooks().draw_status_line(0);
    }
    state.last_key = key;
    return key;
}

namespace {

// The second byte of an Enter that a terminal sends as CR LF or CR NUL.
bool ends_enter(uint8_t key, uint8_t before) { return (key == 10 || key == 0) && before == 13; }

}  // namespace

uint8_t get_any_key() {
    for (;;) {
        const uint8_t before = state.last_key;
        const uint8_t key = get_key();
        if (support::run.dump_user) return key;
        // A terminal that sends CR LF or CR NUL for Enter: the LF or NUL
        // belongs to the Enter that answered the prompt before, and is no
        // key pressed here.
        if (ends_enter(key, before)) continue;
        if (key != kNoKey) return key;
    }
}

uint8_t get_enter_key() {
    const uint8_t before = state.last_key;
    const uint8_t key = get_key();
    if (support::run.dump_user) return key;
    if (ends_enter(key, before)) return kNoKey;
    return key == 10 ? uint8_t{13} : key;
}

void keyboard_timeout_expired() {
    new_line();
    log_message("Keyboard Time Expired!", true);
    support::raise_dump_user();
}

void set_wait_pass_hook(WaitPassHook hook) { state.wait_pass_hook = hook; }

}  // namespace terminal
