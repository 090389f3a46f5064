// The telnet filter: commands and subnegotiations out of the caller's keys,
// wherever a read cuts them; 0xFF doubled on the way out.
#include <gtest/gtest.h>

#include <string>

#include "serial/telnet.h"

namespace {

using namespace std::string_literals;

std::string filter(const std::string& in) {
    std::string out;
    serial::telnet_receive(in, out);
    return out;
}

struct Case {
    std::string in;
    std::string out;
};

const Case kCases[] = {
    {"hello"s, "hello"s},
    {"a\xFF\xFF" "b"s, "a\xFF" "b"s},                                   // IAC IAC is one 0xFF
    {"a\xFF\xFB\x01" "b"s, "ab"s},                                        // IAC WILL ECHO
    {"\xFF\xFD\x03\xFF\xFC\x22x"s, "x"s},                                 // DO, WONT
    {"\xFF\xF1\xFF\xF9z"s, "z"s},                                         // NOP, GA
    {"a\xFF\xFA\x18\x00xterm\xFF\xF0" "b"s, "ab"s},                      // subnegotiation
    {"\xFF\xFA\x1F\x00\x50\xFF\xFF\x00\x19\xFF\xF0q"s, "q"s},             // IAC IAC inside it
    {"one\r\0two\r\nthree\r"s, "one\rtwo\rthree\r"s},                    // CR NUL, CR LF
    {"\r\r\n\n"s, "\r\r\n"s},                                             // only the LF right after a CR
    {"\r\xFF\xFB\x01\n"s, "\r\n"s},                                       // a command between CR and LF
};

TEST(SerialTelnet, CommandsRemovedWhereverAReadCutsThem) {
    for (const Case& c : kCases) {
        for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
            serial::telnet_start();
            serial::telnet_set_enabled(true);
            std::string out = filter(c.in.substr(0, cut));
            out += filter(c.in.substr(cut));
            EXPECT_EQ(out, c.out) << "input " << testing::PrintToString(c.in) << " cut at " << cut;
        }
    }
}

TEST(SerialTelnet, EndlessSubnegotiationKeepsNothing) {
    serial::telnet_start();
    serial::telnet_set_enabled(true);
    EXPECT_EQ(filter("\xFF\xFA\x18"), "");
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(filter(std::string(1000, 'x')), "");
    EXPECT_EQ(filter("\xFF\xF0ok"), "ok");
}

TEST(SerialTelnet, OffPassesEverythingAndEscapesNothing) {
    serial::telnet_start();
    const std::string raw = "a\xFF\xFB\x01\r\0b"s;
    EXPECT_EQ(filter(raw), raw);
    EXPECT_EQ(serial::telnet_escape("\xFF\xFF"), "\xFF\xFF");
    serial::telnet_set_enabled(true);
    EXPECT_EQ(serial::telnet_escape("x\xFFy\xFF"), "x\xFF\xFFy\xFF\xFF");
}

}  // namespace
