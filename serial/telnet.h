// Telnet on the caller's line: the BBS has negotiated already; the door only
// keeps the protocol's framing out of the caller's keys and doubles 0xFF.
#pragma once

#include <string>
#include <string_view>

namespace serial {

// Start values: filter off, between commands.
void telnet_start();

// Switches the filter on or off (decided when the line is opened) and
// forgets any command cut off by the last read.
void telnet_set_enabled(bool on);
bool telnet_enabled();

// Feeds bytes as they came from the socket; the caller's data bytes are
// appended to out. Commands and subnegotiations are removed even when a read
// ends in the middle of one; IAC IAC gives one 0xFF; CR NUL and CR LF give CR.
void telnet_receive(std::string_view in, std::string& out);

// The bytes to put on the socket for text: each 0xFF doubled when the filter
// is on, the text unchanged otherwise.
std::string telnet_escape(std::string_view text);
// The same bytes appended to out.
void telnet_escape_into(std::string_view text, std::string& out);

}  // namespace serial
