// The telnet filter of the caller's line.
#include "serial/telnet.h"

#include <cstdint>
#include <cstring>

namespace serial {

namespace {

constexpr uint8_t kIac = 255;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;
constexpr uint8_t kWill = 251;
constexpr uint8_t kDont = 254;
constexpr uint8_t kCr = 13;
constexpr uint8_t kLf = 10;
constexpr uint8_t kNul = 0;

enum class Stage : uint8_t {
    data,
    after_cr,   // a CR went through; a NUL or LF right after it is dropped
    after_iac,  // IAC seen: a command byte follows
    option,     // WILL, WONT, DO or DONT seen: its option byte follows
    sub,        // inside a subnegotiation, up to IAC SE
    sub_iac,    // IAC inside a subnegotiation
};

struct Telnet {
    bool enabled = false;
    Stage stage = Stage::data;
};

Telnet telnet;

// One byte in the data stage (also the byte that ends a CR's lookahead).
void data_byte(uint8_t b, std::string& out) {
    if (b == kIac) {
        telnet.stage = Stage::after_iac;
    } else {
        out.push_back(static_cast<char>(b));
        telnet.stage = b == kCr ? Stage::after_cr : Stage::data;
    }
}

void step(uint8_t b, std::string& out) {
    switch (telnet.stage) {
        case Stage::data: data_byte(b, out); break;
        case Stage::after_cr:
            telnet.stage = Stage::data;
            if (b != kNul && b != kLf) data_byte(b, out);
            break;
        case Stage::after_iac:
            if (b == kIac) {
                out.push_back(static_cast<char>(kIac));
                telnet.stage = Stage::data;
            } else if (b == kSb) {
                telnet.stage = Stage::sub;
            } else if (b >= kWill && b <= kDont) {
                telnet.stage = Stage::option;
            } else {
                telnet.stage = Stage::data;  // a two-byte command (NOP, GA, AYT ...)
            }
            break;
        case Stage::option: telnet.stage = Stage::data; break;
        case Stage::sub:
            if (b == kIac) telnet.stage = Stage::sub_iac;
            break;
        case Stage::sub_iac:
            // IAC SE ends it; IAC IAC is a data 0xFF of the subnegotiation, and
            // anything else is taken as part of it: nothing is kept either way.
            telnet.stage = b == kSe ? Stage::data : Stage::sub;
            break;
    }
}

}  // namespace

void telnet_start() { telnet = Telnet{}; }

void telnet_set_enabled(bool on) {
    telnet.enabled = on;
    telnet.stage = Stage::data;
}

bool telnet_enabled() { return telnet.enabled; }

void telnet_receive(std::string_view in, std::string& out) {
    if (!telnet.enabled) {
        out.append(in);
        return;
    }
    for (char c : in) step(static_cast<uint8_t>(c), out);
}

std::string telnet_escape(std::string_view text) {
    std::string out;
    telnet_escape_into(text, out);
    return out;
}

void telnet_escape_into(std::string_view text, std::string& out) {
    if (!telnet.enabled) {
        out.append(text);
        return;
    }
    // Runs without IAC go over whole; each IAC goes twice.
    while (!text.empty()) {
        const void* iac = std::memchr(text.data(), kIac, text.size());
        std::size_t run = iac == nullptr ? text.size()
                                         : static_cast<std::size_t>(static_cast<const char*>(iac) - text.data()) + 1;
        out.append(text.substr(0, run));
        if (iac != nullptr) out.push_back(static_cast<char>(kIac));
        text.remove_prefix(run);
    }
}

}  // namespace serial
