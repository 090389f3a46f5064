// The door's own settings, from "tavlorin.cnf" in the current directory.
#pragma once

#include <array>
#include <cstdint>

#include "support/text.h"

namespace app {

constexpr std::size_t kMaxOnelinerColours = 32;

struct AppSettings {
    bool show_last_callers = false;
    bool show_oneliners = false;
    bool show_statistics = false;
    bool show_operator = false;
    support::Text entry_colour_1;
    support::Text entry_colour_2;
    support::Text entry_colour_3;
    uint8_t oneliner_colour_count = 0;
    std::array<support::Text, kMaxOnelinerColours> oneliner_colours;
    bool oneliner_quotes = false;
    support::Text statistics_file;
    uint8_t list_below_security = 0;
    uint8_t new_caller_security = 0;
    bool operator_from_file = false;
    support::Text operator_file;
};

// Read once from the settings file at start; read-only afterwards.
extern AppSettings settings;
// Lines of the caller's page for the door's lists; set by the main flow from
// the caller's page length.
extern uint8_t page_lines;

void settings_start();

// Reads the settings file; a missing file or a bad number line is a
// run-time failure.
void read_settings(const char* path = "tavlorin.cnf");

// page_length 0 or above 50 gives 50.
uint8_t page_lines_for(uint8_t page_length);

}  // namespace app
