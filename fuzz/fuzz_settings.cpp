// The settings file reader on any file: it reads, or it fails with a
// run-time failure; the values it keeps stay in their bounds.
#include "app/settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::DescriptorCheck descriptors;
    fuzz::door_start();
    fuzz::write_file("tavlorin.cnf", std::string_view(reinterpret_cast<const char*>(data), size));
    app::settings_start();
    if (fuzz::guarded([] { app::read_settings("tavlorin.cnf"); })) {
        const app::AppSettings& s = app::settings;
        fuzz::check(s.oneliner_colour_count <= app::kMaxOnelinerColours, "colour count");
        for (const auto* t : {&s.entry_colour_1, &s.entry_colour_2, &s.entry_colour_3, &s.statistics_file,
                              &s.operator_file})
            fuzz::check(t->size() <= 255, "settings line longer than a line");
        uint8_t lines = app::page_lines_for(static_cast<uint8_t>(size));
        fuzz::check(lines >= 1 && lines <= 50, "page lines");
    }
    return 0;
}
