// The BBS's hand-over records: PCBOARD.SYS and the caller's USERS record.
#include "lifecycle/records.h"

#include <algorithm>

#include "lifecycle/drop_files.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "lifecycle/time_limits.h"
#include "support/failure.h"
#include "support/file_access.h"
#include "support/format.h"
#include "support/param_slots.h"
#include "terminal/colours.h"

namespace lifecycle {

// The shared data (support/door_data.h) this module reads and fills.
namespace pcbsys = support::pcbsys;
namespace users = support::users;
using support::kPcbSysSize, support::kUserRecordSize, support::get_text, support::get_u8,
      support::set_u8, support::get_u16, support::set_u16, support::pcb_sys, support::user_record,
      support::caller, support::run, support::pcb_dat;

namespace {

constexpr uint16_t kCantOpenPcbSys = 9990;
constexpr uint16_t kCantWritePcbSys = 112;

// The four two-character switches and exit_flag survive a blanking.
constexpr std::size_t kBlankFrom = 9;
constexpr std::size_t kBlankTo = 128;

bool record_no_is(std::string_view two) {
    return get_text(pcb_sys.bytes, pcbsys::user_record_no) == two;
}

// Writes the first bytes_read bytes of PCBOARD.SYS back over the file.
//
// The file is opened without emptying it, so the same bytes are written over
// themselves and the length stays as it was: a write that fails part way
// leaves the BBS's file in place rather than an empty one. Only a file that
// has gone missing meanwhile is created afresh.
void write_back_pcboard_sys() {
    const support::Text& name = run.pcboard_sys_file;
    int16_t handle = support::dos_open(name, support::kOpenWrite);
    if (handle == -1 && !support::dos_exists(name)) handle = support::dos_create(name);
    if (handle == -1) support::fatal_cant_open(kCantWritePcbSys);
    support::write_all(handle, pcb_sys.bytes.data(), static_cast<uint16_t>(pcb_sys.bytes_read));
    support::dos_close(handle);
}

}  // namespace

void records_start() {
    support::records_reset();
}

bool has_user_record() { return !record_no_is("  "); }

void read_pcboard_sys() {
    // Opened before the record is cleared, so that a missing file is still
    // reported on the screen the start values switched on.
    const int16_t handle =
        support::open_or_fail(run.pcboard_sys_file, support::kOpenRead, kCantOpenPcbSys);
    pcb_sys.bytes.fill(0);
    pcb_sys.bytes_read = 0;
    const int32_t got =
        support::dos_read(handle, pcb_sys.bytes.data(), static_cast<uint16_t>(kPcbSysSize));
    pcb_sys.bytes_read = got > 0 ? static_cast<std::size_t>(got) : 0;
    support::dos_close(handle);
}

void check_pcboard_sys() {
    read_pcboard_sys();
    // Records count from 1: a 0 would be taken as index 65535, which on a
    // board of more than 65535 users is another caller's record, read at
    // the start and written back at the end.
    const bool logged_in = pcb_sys.bytes[pcbsys::user_name.offset] > ' ' &&
                           !record_no_is("  ") && !record_no_is("-1") &&
                           get_u16(pcb_sys.bytes, pcbsys::user_record_no) != 0;
    if (!logged_in) {
        const char m = run.mode_letter;
        if (m == '-' || m == 'N' || m == 'R') support::dos_delete(run.door_batch_file);
        support::set_param_word(6, get_u16(pcb_sys.bytes, pcbsys::user_record_no));
        support::fatal_error("Not Logged In or Invalid User Number in PCBOARD.SYS! U=$6W$");
    }
    compute_pcbsys_values();
}

void compute_pcbsys_values() {
    const auto& b = pcb_sys.bytes;
    caller.local_connect = b[pcbsys::connect_text.offset] == 'L';
    // Record texts become texts once, without their blank padding.
    caller.connect_text =
        support::upper(support::trimmed_right(support::cut(get_text(b, pcbsys::connect_text), 8)));
    terminal::set_graphics(b[pcbsys::graphics.offset] == 'Y');
    caller.first_name =
        support::upper(support::trimmed_right(support::cut(get_text(b, pcbsys::first_name), 20)));
    caller.language_suffix = support::upper(get_text(b, pcbsys::language_ext));
    caller.caller_name =
        support::upper(support::trimmed_right(support::cut(get_text(b, pcbsys::user_name), 30)));
}

void compute_user_values() {
    const auto& u = user_record.bytes;
    const support::Text expires = get_text(u, users::expire_date);
    const bool expired = pcb_dat.check_expiry && expires[0] != '0' &&
                         support::date_yymmdd() > expires;
    caller.effective_security =
        expired ? get_u8(u, users::expired_security) : get_u8(u, users::security);
    const uint8_t last = get_u8(u, users::last_conference);
    caller.current_conference =
        (last == 0 || last == 255) ? get_u16(u, users::last_conference_ext) : last;
    caller.caller_name = support::upper(
        support::trimmed_right(support::cut(get_text(pcb_sys.bytes, pcbsys::user_name), 30)));
}

void read_user_record() {
    // A drop file's caller has no record in a USERS file of ours to read.
    if (drop_file_run()) return;
    if (has_user_record()) {
        const uint16_t index =
            static_cast<uint16_t>(get_u16(pcb_sys.bytes, pcbsys::user_record_no) - 1);
        support::read_record(pcb_dat.users_path, index, user_record.bytes.data(),
                             static_cast<uint16_t>(kUserRecordSize));
    }
    compute_user_values();
}

void write_user_record() {
    // Settles minutes_left and the time used before the record goes back.
    (void)time_left();
    if (!has_user_record() || drop_file_run()) return;
    const uint16_t index =
        static_cast<uint16_t>(get_u16(pcb_sys.bytes, pcbsys::user_record_no) - 1);
    support::write_record(pcb_dat.users_path, index, user_record.bytes.data(),
                          static_cast<uint16_t>(kUserRecordSize));
}

void write_pcboard_sys() {
    set_u8(pcb_sys.bytes, pcbsys::conference, get_u8(user_record.bytes, users::last_conference));
    set_u16(pcb_sys.bytes, pcbsys::conference_ext,
            get_u16(user_record.bytes, users::last_conference_ext));
    write_back_pcboard_sys();
}

void blank_pcboard_sys() {
    std::fill(pcb_sys.bytes.begin() + kBlankFrom, pcb_sys.bytes.begin() + kBlankTo, uint8_t{' '});
    write_back_pcboard_sys();
}

}  // namespace lifecycle
