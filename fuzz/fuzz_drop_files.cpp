// Any text as a drop file, under each of the names the door tells apart:
// the reader answers with values or with the line at fault, never with
// anything else, and the values it keeps stay in their bounds.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "lifecycle/drop_files.h"
#include "lifecycle/records.h"

namespace {

constexpr const char* kNames[] = {"DOOR32.SYS", "door.sys", "node1.drp"};

void check_answer(const lifecycle::DropParse& parsed) {
    if (parsed.ok) {
        fuzz::check(parsed.bad_line == 0 && parsed.problem.empty(), "values and a fault at once");
        const lifecycle::DropValues& v = parsed.values;
        for (const auto* t : {&v.name, &v.city, &v.home_phone, &v.data_phone, &v.sysop_name, &v.speed})
            fuzz::check(t->size() <= 255, "a text longer than a line");
        fuzz::check(v.last_date_on.empty() || v.last_date_on.size() == 6, "a date");
        fuzz::check(v.expire_date.empty() || v.expire_date.size() == 6, "a date");
    } else {
        fuzz::check(parsed.bad_line >= 1 && !parsed.problem.empty(), "a fault without its line");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::DescriptorCheck descriptors;
    FuzzedDataProvider in(data, size);
    const std::size_t which = in.ConsumeIntegralInRange<std::size_t>(0, 2);
    const std::string text = in.ConsumeRemainingBytesAsString();
    for (const char* name : kNames) check_answer(lifecycle::parse_drop_file(name, text));

    // The whole start from the file: values in the records, or the fatal path.
    fuzz::door_start();
    support::run.local_mode = true;  // no descriptor is taken over
    fuzz::write_file(kNames[which], text);
    support::run.drop_file = kNames[which];
    if (fuzz::guarded([] { lifecycle::read_drop_file(); }))
        fuzz::check(support::caller.caller_name.size() <= 30, "caller name");
    return 0;
}
