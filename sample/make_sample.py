#!/usr/bin/env python3
"""Writes the demo board beside this script.

The files it makes are kept in the repository; `make demo` uses them as they
are and never runs this script. Run it again only to change the board.

    c/PCB/PCBOARD.DAT  the BBS's configuration (150 numbered lines)
    c/PCB/USERS        the sysop (record 1) and a few callers, 400 bytes each
    c/PCB/CALLER       the caller log, empty
    tavlorin.cnf       the door's settings
    lastcall.dat       the last-callers list, newest first
    oneliners.dat      the one-liner wall, oldest first, 50 lines
    portset.cfg        the port settings file
    operator.flg       operator flag file (used when the settings ask for it)
    c/PCB/GEN/         the display directory of PCBOARD.DAT line 33, with the
                       screens the sysop's keys show: KELCHAT (F10, chat),
                       KELDUMP (F8, the caller is dropped) and LOGOFF (line 47,
                       shown when the door logs a dropped caller off)
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(rel, data):
    path = os.path.join(HERE, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def text_file(lines):
    """DOS text: CR LF line ends, code page 437 bytes given as latin-1."""
    return "".join(line + "\r\n" for line in lines).encode("latin-1")


def field(text, width):
    return text.encode("latin-1")[:width].ljust(width, b" ")


def mbf(value):
    """BASIC double: 7 mantissa bytes LSB first, sign in bit 7 of byte 6, exponent (bias 129 for 1.f)."""
    if value == 0:
        return bytes(8)
    m, e = math.frexp(abs(value))
    mantissa = int(math.ldexp(m, 56)) & ~(1 << 55)
    if value < 0:
        mantissa |= 1 << 55
    return mantissa.to_bytes(7, "little") + bytes([e + 128])


# ---- PCBOARD.DAT ----

def pcboard_dat():
    lines = ["0"] * 150

    def put(n, value):
        lines[n - 1] = value

    put(1, "PCBoard Data File v 14.5")  # "14" at characters 21-22
    put(2, "Rowan Tavener")            # sysop name
    put(3, "")
    put(4, "0")
    put(5, "-1")                       # local logons get ANSI colour
    put(29, "C:\\PCB\\USERS")
    put(30, "C:\\PCB\\CALLER")
    put(31, "C:\\PCB\\CNAMES")
    put(33, "C:\\PCB\\GEN\\")
    put(41, "C:\\PCB\\PCBSTAT.DAT")
    put(47, "C:\\PCB\\GEN\\LOGOFF")
    put(52, "NONE")                    # no serial port: local console only
    put(53, "19200")
    put(56, "ATH1M0")
    put(57, "0")
    put(61, "0")
    put(71, "0")
    put(78, "0")
    put(81, "-1")                      # expiry dates are checked
    put(82, "0")
    put(89, "10")                      # keyboard time-out, minutes
    put(90, "0")                       # a single node
    put(91, "1")
    put(93, "5")
    put(94, "Tavlorin Demo BBS")
    put(96, ".ZIP")
    keys = ["DIR", "MAIL", "BULLETINS", "WHO", "", "", "", "", "", "GOODBYE"]
    for i, k in enumerate(keys):
        put(97 + i, k)
    put(110, "37")                     # default colour: grey on black
    put(111, "0")
    put(112, "0")                      # no daily event
    put(113, "04:00")
    put(114, "5")
    put(116, "0")
    put(119, "0")                      # no printer
    return text_file(lines)


# ---- USERS ----

U_NAME, U_CITY, U_PASSWORD, U_DATA_PHONE, U_HOME_PHONE = 0, 25, 49, 61, 74
U_LAST_DATE, U_LAST_TIME, U_EXPERT, U_SECURITY, U_TIMES_ON = 87, 93, 98, 107, 108
U_PAGE_LENGTH, U_UPLOADS, U_DOWNLOADS, U_DAILY_BYTES = 110, 111, 113, 115
U_COMMENT1, U_COMMENT2, U_MINUTES_TODAY, U_EXPIRE, U_EXPIRED_SEC = 123, 153, 183, 185, 191
U_LAST_CONF, U_DL_BYTES, U_UL_BYTES, U_FLAGS, U_EARNED, U_LAST_CONF_EXT = 192, 208, 216, 392, 396, 398


def user(name, city, security, times_on, last_date, last_time, uploads, ul_bytes, downloads, dl_bytes,
         page_length=23, comment1="", comment2="", expert="N", flags=0, phone="555-0100"):
    rec = bytearray(b" " * 400)
    rec[U_NAME:U_NAME + 25] = field(name, 25)
    rec[U_CITY:U_CITY + 24] = field(city, 24)
    rec[U_PASSWORD:U_PASSWORD + 12] = field("DEMO", 12)
    rec[U_DATA_PHONE:U_DATA_PHONE + 13] = field(phone, 13)
    rec[U_HOME_PHONE:U_HOME_PHONE + 13] = field(phone, 13)
    rec[U_LAST_DATE:U_LAST_DATE + 6] = field(last_date, 6)
    rec[U_LAST_TIME:U_LAST_TIME + 5] = field(last_time, 5)
    rec[U_EXPERT] = ord(expert)
    rec[U_SECURITY] = security
    rec[U_TIMES_ON:U_TIMES_ON + 2] = struct.pack("<H", times_on)
    rec[U_PAGE_LENGTH] = page_length
    rec[U_UPLOADS:U_UPLOADS + 2] = struct.pack("<H", uploads)
    rec[U_DOWNLOADS:U_DOWNLOADS + 2] = struct.pack("<H", downloads)
    rec[U_DAILY_BYTES:U_DAILY_BYTES + 8] = mbf(0)
    rec[U_COMMENT1:U_COMMENT1 + 30] = field(comment1, 30)
    rec[U_COMMENT2:U_COMMENT2 + 30] = field(comment2, 30)
    rec[U_MINUTES_TODAY:U_MINUTES_TODAY + 2] = struct.pack("<H", 0)
    rec[U_EXPIRE:U_EXPIRE + 6] = field("000000", 6)
    rec[U_EXPIRED_SEC] = 10
    rec[U_LAST_CONF] = 0
    rec[193:208] = bytes(15)
    rec[U_DL_BYTES:U_DL_BYTES + 8] = mbf(dl_bytes)
    rec[U_UL_BYTES:U_UL_BYTES + 8] = mbf(ul_bytes)
    rec[224:392] = bytes(168)
    rec[U_FLAGS] = flags
    rec[393:396] = bytes(3)
    rec[U_EARNED:U_EARNED + 2] = struct.pack("<H", 0)
    rec[U_LAST_CONF_EXT:U_LAST_CONF_EXT + 2] = struct.pack("<H", 0)
    return bytes(rec)


USERS = [
    user("SYSOP", "Fenwick Harbour, NS", 110, 1287, "941122", "20:04", 214, 38_912_000, 96, 12_582_912,
         comment1="Board owner", expert="Y"),
    user("MARTA LINDQVIST", "Uppsala, Sweden", 20, 143, "941122", "19:41", 12, 1_843_200, 88, 9_437_184),
    user("DEREK OYELARAN", "Lagos, Nigeria", 20, 57, "941122", "18:55", 3, 204_800, 41, 4_718_592),
    user("JUNE HALVORSEN", "Tromso, Norway", 10, 1, "941122", "17:30", 0, 0, 0, 0),
    user("PAULO FERREIRA", "Porto, Portugal", 30, 310, "941121", "23:12", 48, 7_340_032, 190, 25_165_824),
    user("AIKO TANABE", "Sendai, Japan", 20, 22, "941121", "21:08", 1, 51_200, 14, 1_048_576),
    user("BILL MCCORMACK", "Dayton, OH", 20, 401, "941121", "16:47", 77, 11_534_336, 260, 31_457_280),
    user("NADIA BENSALEM", "Marseille, France", 10, 1, "941121", "12:19", 0, 0, 0, 0),
]


# ---- tavlorin.cnf ----

ENTRY_COLOURS = ("@X03", "@X0B", "@X0F")
ONELINER_COLOURS = ["@X0B", "@X0E", "@X0A", "@X0D", "@X0C", "@X09", "@X0F", "@X07"]


def settings():
    lines = [
        "Tavlorin 3.0 settings: Tavlorin Demo BBS",
        "Y",  # last callers
        "Y",  # one-liner wall
        "Y",  # statistics
        "Y",  # operator banner
        *ENTRY_COLOURS,
        str(len(ONELINER_COLOURS)),
        *ONELINER_COLOURS,
        "Y",             # quotes around one-liners
        "INTERNAL",      # the built-in statistics panel
        "100",           # callers below this level are listed
        "10",            # callers at or below this level are new callers
        "N",             # operator availability from PCBOARD.SYS
        "operator.flg",  # read only when the line above says Y
    ]
    assert len(lines) == 15 + len(ONELINER_COLOURS)
    return text_file(lines)


# ---- lastcall.dat ----

def lastcall_title():
    return [
        "@CLS@@X07 @X7F" + "\xdf" * 78 + "@X07",
        "@X0F @X70" + " " * 22 + "L  A  S  T    C  A  L  L  E  R  S" + " " * 23 + "@X07",
        "@X0F @X78" + "\xdc" * 78 + "@X07",
        " ",
    ]


NEW_MARK = " @X04[@X0CNEW@X04] "
PLAIN_MARK = " " * 7

# date (DD-MM-YY), logon time, new caller, name, city, connect text; newest first
CALLS = [
    ("22-11-94", "19:41", False, "MARTA LINDQVIST", "Uppsala, Sweden", "28800"),
    ("22-11-94", "18:55", False, "DEREK OYELARAN", "Lagos, Nigeria", "14400"),
    ("22-11-94", "17:30", True, "JUNE HALVORSEN", "Tromso, Norway", "2400 "),
    ("22-11-94", "09:02", False, "BILL MCCORMACK", "Dayton, OH", "9600 "),
    ("21-11-94", "23:12", False, "PAULO FERREIRA", "Porto, Portugal", "33600"),
    ("21-11-94", "21:08", False, "AIKO TANABE", "Sendai, Japan", "14400"),
    ("21-11-94", "16:47", False, "BILL MCCORMACK", "Dayton, OH", "9600 "),
    ("21-11-94", "12:19", True, "NADIA BENSALEM", "Marseille, France", "1200 "),
    ("21-11-94", "07:55", False, "MARTA LINDQVIST", "Uppsala, Sweden", "28800"),
    ("20-11-94", "22:40", False, "PAULO FERREIRA", "Porto, Portugal", "33600"),
    ("20-11-94", "20:14", True, "AIKO TANABE", "Sendai, Japan", "14400"),
    ("20-11-94", "18:03", False, "DEREK OYELARAN", "Lagos, Nigeria", "19200"),
]


def lastcall():
    c1, c2, c3 = ENTRY_COLOURS
    lines = lastcall_title()
    for date, time, new, name, city, speed in CALLS:
        lines.append(" " + c1 + " " + date + c2 + " " + time + (NEW_MARK if new else PLAIN_MARK) + c3 +
                     name.ljust(25)[:25] + c2 + " " + city.ljust(24)[:24] + c1 + " " + speed[:5])
    return text_file(lines)


# ---- oneliners.dat ----

# As the wall stores them: the callers' |NN codes already turned into @X codes.
ONELINERS = [
    "First! Nice to see a new board in town.",
    "@X0AWelcome@X07 to the demo, everyone.",
    "Anyone got the new @X0EZIP@X07 release notes?",
    "@X0CDO NOT@X07 feed the modem after midnight",
    "Greetings from Lagos @X0B:)",
    "The file area is @X0Ehuge@X07, thanks sysop!",
    "@X09Blue@X07 is my favourite colour. Obviously.",
    "Looking for FidoNet echo partners, mail me",
    "@X0DMagenta@X0B and @X0Ecyan@X07, the ANSI classics",
    "Who else dials in at 1200 baud? Just me?",
    "@X0FSysop@X07 please add more door games",
    "Happy birthday Paulo! @X0C<3",
    "Line noise ate my last message... again",
    "@X0A*** Tromso says hi ***",
    "Remember: back up your USERS file!",
    "@X0BSendai@X07 is lovely in the autumn",
    "Chat later tonight? @X0E10 pm@X07 my time",
]


def oneliners():
    lines = [""] * (50 - len(ONELINERS)) + ONELINERS  # oldest first, newest last
    return text_file(lines)


# ---- c/PCB/GEN: screens shown from the sysop's keys ----

KELCHAT = [
    "@X0B" + "\xC4" * 40 + "@X07",
    "@X0F The sysop has joined you for a chat.@X07",
    "@X07 Type away; the sysop ends the chat.",
    "@X0B" + "\xC4" * 40 + "@X07",
]

KELDUMP = [
    "@X0CThe sysop has ended your call.@X07 Please call again later.",
]

LOGOFF = [
    "@X0EThanks for calling @X0FTavlorin Demo BBS@X0E, come back soon!@X07",
]


def main():
    write("c/PCB/PCBOARD.DAT", pcboard_dat())
    write("c/PCB/USERS", b"".join(USERS))
    write("c/PCB/CALLER", b"")
    write("tavlorin.cnf", settings())
    write("lastcall.dat", lastcall())
    write("oneliners.dat", oneliners())
    write("portset.cfg", text_file(["FOSSIL"]))
    write("operator.flg", text_file(["1"]))
    write("c/PCB/GEN/KELCHAT", text_file(KELCHAT))
    write("c/PCB/GEN/KELDUMP", text_file(KELDUMP))
    write("c/PCB/GEN/LOGOFF", text_file(LOGOFF))


if __name__ == "__main__":
    main()
