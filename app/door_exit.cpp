// door_exit: the one normal way out.
#include "app/door_exit.h"

#include "console/status_line.h"
#include "lifecycle/drop_files.h"
#include "lifecycle/records.h"
#include "lifecycle/shutdown.h"
#include "lifecycle/time_limits.h"
#include "platform/process.h"
#include "serial/serial_port.h"
#include "support/capture.h"
#include "support/door_data.h"

namespace app {

namespace {

using support::run;

// A drop-file run hands back nothing: the BBS does its own books and its
// own logoff, also of a caller the door let go. The door's own files are
// safe by now (each change of them is complete when it returns).
[[noreturn]] void drop_file_exit() {
    (void)lifecycle::time_left();
    if (run.local_mode) console::status_line_close();
    serial::serial_close();
    if (run.debug_mode) {
        support::capture_close();
        support::set_debug_mode(false);
    }
    platform::end_program(0);
}

}  // namespace

void door_exit() {
    if (lifecycle::drop_file_run()) drop_file_exit();
    if (!run.local_mode && run.dump_user) {
        lifecycle::logoff_caller();
        lifecycle::drop_carrier();
        if (lifecycle::event_started || support::pcb_dat.off_hook_at_logoff) lifecycle::go_off_hook();
    }
    lifecycle::write_user_record();
    if (run.local_mode) {
        console::status_line_close();
    } else if (run.dump_user) {
        lifecycle::blank_pcboard_sys();
    } else {
        lifecycle::write_pcboard_sys();
    }
    serial::serial_close();
    if (run.debug_mode) {
        support::capture_close();
        support::set_debug_mode(false);
    }
    platform::end_program(0);
}

}  // namespace app
