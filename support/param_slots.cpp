// The message parameter slots.
#include "support/param_slots.h"

namespace support {

namespace {

// Keeps one shared set of message parameters: setters overwrite single slots and getters return
// copies. Reading clears nothing, so a value persists until it is set again or param_slots_start
// resets them all.
constexpr std::size_t kSlotMax = 128;

struct Slots {
    std::array<Text, 3> text;  // slots 2, 3, 4
    uint16_t word5 = 0;
    uint16_t word6 = 0;
    int32_t long7 = 0;
    std::array<uint8_t, 4> single8{};  // BASIC single; nothing sets it
};
Slots slots;

}  // namespace

void param_slots_start() { slots = Slots{}; }

void set_param_text(int slot, std::string_view value) {
    // Slot 2 maps to index 0 and slot 4 to index 2; the range test keeps other numbers from
    // indexing outside the array.
    if (slot >= 2 && slot <= 4) slots.text[static_cast<std::size_t>(slot - 2)] = cut(value, kSlotMax);
}

void set_param_word(int slot, uint16_t value) {
    if (slot == 5) slots.word5 = value;
    if (slot == 6) slots.word6 = value;
}

void set_param_long(int32_t value) { slots.long7 = value; }

Text param_text(int slot) {
    if (slot >= 2 && slot <= 4) return slots.text[static_cast<std::size_t>(slot - 2)];
    return {};
}

uint16_t param_word(int slot) {
    if (slot == 5) return slots.word5;
    if (slot == 6) return slots.word6;
    return 0;
}

int32_t param_long() { return slots.long7; }

std::array<uint8_t, 4> param_single() { return slots.single8; }

}  // namespace support
