// The door's shared data and its start values.
#include "support/door_data.h"

#include "platform/clock.h"

namespace support {

PcbSysRecord pcb_sys;
UserRecord user_record;
CallerValues caller;
RunValues run;
EnvValues env_values;
PcbDatConfig pcb_dat;
bool pcb_dat_read = false;
bool seven_bit = false;
WorkNames work_names;

int16_t minutes_used() {
    int now = platform::call_minutes_since_midnight();
    // The field holds a little-endian binary minute, not digits. Until it is filled, the blanks
    // from records_reset read as 0x2020, which is 8224.
    int logon = get_u16(pcb_sys.bytes, pcbsys::logon_minute);
    // A logon at 1430 looked at when the clock says 10 gives 1450 - 1430 = 20. Only one midnight
    // is allowed for, so a full day later the count is back at 0.
    if (now < logon) now += 1440;
    return static_cast<int16_t>(now - logon);
}

void raise_dump_user() { run.dump_user = true; }
void set_chat_active(bool on) { run.chat_active = on; }
void set_debug_mode(bool on) { run.debug_mode = on; }
void clear_com_port() { pcb_dat.com_port = 0; }

void records_reset() {
    pcb_sys = PcbSysRecord{};
    // Blanks go in before the three texts, which they would otherwise overwrite; bytes_read stays
    // 0 from the line above.
    pcb_sys.bytes.fill(' ');
    set_text(pcb_sys.bytes, pcbsys::display_on, "-1");
    set_text(pcb_sys.bytes, pcbsys::connect_text, "Local");
    set_text(pcb_sys.bytes, pcbsys::open_rate, "19200");
    user_record = UserRecord{};
    caller = CallerValues{};
}

void run_values_reset() {
    // Replacing the whole struct is what lowers dump_user again, as raise_dump_user can only set
    // it; line_fd returns to -1.
    run = RunValues{};
    env_values = EnvValues{};
}

void config_reset() {
    pcb_dat = PcbDatConfig{};
    pcb_dat_read = false;
    seven_bit = false;
    work_names = WorkNames{};
}

void door_data_start() {
    records_reset();
    run_values_reset();
    config_reset();
}

}  // namespace support
