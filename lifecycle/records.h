// The BBS's hand-over records: reading and writing PCBOARD.SYS and the
// caller's USERS record (the layouts are in support/door_data.h).
#pragma once

#include "support/door_data.h"

namespace lifecycle {

// Start values: PCBOARD.SYS blanks with display_on "-1", connect_text "Local",
// open_rate "19200"; USERS record zero bytes; derived values reset.
void records_start();

void read_pcboard_sys();
void check_pcboard_sys();
void read_user_record();
void write_user_record();
void write_pcboard_sys();
void blank_pcboard_sys();

// Derived-value steps, also used by the local-mode start.
void compute_pcbsys_values();
void compute_user_values();

// Whether user_record_no names a record ("  " means none).
bool has_user_record();

}  // namespace lifecycle
