// The local screen model: cells, window, cursor, teletype writing.
#include "terminal/local_screen.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/environment.h"
#include "terminal/ansi_interpreter.h"
#include "terminal/screen_draw.h"

namespace terminal {

uint8_t caller_rows = 23;
bool direct_video = true;
uint8_t text_attribute = kLightGreyOnBlack;
uint16_t saved_attribute = 0;
bool cursor_moved = false;

namespace {

constexpr ScreenCell kBlankCell{' ', kLightGreyOnBlack};
constexpr char kEscape = 27;

std::vector<uint16_t> identity_order(int rows) {
    std::vector<uint16_t> order(static_cast<std::size_t>(rows));
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint16_t>(i);
    return order;
}

struct LocalScreen {
    int rows = kDefaultScreenRows;
    // rows x 80 cells, row by row in storage order.
    std::vector<ScreenCell> cells =
        std::vector<ScreenCell>(kScreenColumns * kDefaultScreenRows, kBlankCell);
    // Storage row of each screen row: a scroll moves these instead of the cells.
    std::vector<uint16_t> order = identity_order(kDefaultScreenRows);
    // One flag per row: changed since the drawer last looked.
    std::vector<uint8_t> changed = std::vector<uint8_t>(kDefaultScreenRows, 1);
    int bottom = kDefaultScreenRows;  // the window is rows 1..bottom
    int x = 1;                        // cursor column, 1..80
    int y = 1;                        // cursor row, 1..bottom
    bool hidden = false;              // cursor out of sight until it moves
    uint32_t generation = 0;          // moves on every change of the picture
};

LocalScreen screen;

ScreenCell* row_cells(int row) {
    return screen.cells.data() + std::size_t{screen.order[static_cast<std::size_t>(row - 1)]} * kScreenColumns;
}

void touch_row(int row) { screen.changed[static_cast<std::size_t>(row - 1)] = 1; }

void touch_rows(int first, int last) {
    std::fill(screen.changed.begin() + (first - 1), screen.changed.begin() + last, 1);
}

void cursor_to(int x, int y) {
    screen.x = x;
    screen.y = y;
    screen.hidden = false;
    ++screen.generation;
}

void fill_row(int row, int from_column, uint8_t attribute) {
    ScreenCell* cells = row_cells(row);
    std::fill(cells + (from_column - 1), cells + kScreenColumns, ScreenCell{' ', attribute});
    touch_row(row);
}

// Move the window's contents up one row; the new last row is blank.
void scroll_window() {
    // The top row's storage becomes the new last row (one move of the
    // others: a rotation by one goes element by element).
    if (screen.bottom > 1) {
        uint16_t* const order = screen.order.data();
        const uint16_t top = order[0];
        std::memmove(order, order + 1, static_cast<std::size_t>(screen.bottom - 1) * sizeof *order);
        order[screen.bottom - 1] = top;
    }
    fill_row(screen.bottom, 1, text_attribute);
    touch_rows(1, screen.bottom);
}

void line_feed() {
    if (screen.y < screen.bottom)
        ++screen.y;
    else
        scroll_window();
}

// The characters screen_put_text acts on instead of showing them.
constexpr std::array<bool, 256> kTeletypeControl = [] {
    std::array<bool, 256> controls{};
    for (unsigned char c : {'\r', '\n', '\b', '\a', '\t'}) controls[c] = true;
    return controls;
}();

bool is_teletype_control(char c) { return kTeletypeControl[static_cast<unsigned char>(c)]; }

// A tab moves on to the next stop of eight columns, as the caller's terminal
// does, and never past the last column: text with tabs stays in its columns.
int tab_stop_after(int x) { return std::min(kScreenColumns, (x - 1) / 8 * 8 + 9); }

// How many characters from the start take a cell each (no teletype
// control), at most max. Eight at a time while none is below 14: the
// controls are all below it.
std::size_t plain_run(const char* text, std::size_t max) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHighs = 0x8080808080808080u;
    std::size_t n = 0;
    for (; n + 8 <= max; n += 8) {
        uint64_t word;
        std::memcpy(&word, text + n, sizeof word);
        // A high bit for each byte below 14 (and perhaps above one).
        if (((word - 14 * kOnes) & ~word & kHighs) != 0) break;
    }
    while (n < max && !is_teletype_control(text[n])) ++n;
    return n;
}

bool pcb_asks_for_bios() {
    return platform::env("PCB").find("/BIO") != std::string::npos;
}

// n characters with one attribute into n cells; sixteen at a time where
// the machine interleaves them in a register.
void store_cells(ScreenCell* cells, const char* text, std::size_t n, uint8_t attribute) {
    static_assert(sizeof(ScreenCell) == 2 && offsetof(ScreenCell, character) == 0);
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128i attributes = _mm_set1_epi8(static_cast<char>(attribute));
    for (; k + 16 <= n; k += 16) {
        const __m128i characters = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + k), _mm_unpacklo_epi8(characters, attributes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + k + 8), _mm_unpackhi_epi8(characters, attributes));
    }
#endif
    for (; k < n; ++k) cells[k] = ScreenCell{static_cast<uint8_t>(text[k]), attribute};
}

// What the console channel gets is kept here as it came and put on the model
// only when something looks at it (a drawing, with a terminal to draw on) or
// the store fills: then the text that has scrolled out of the window by the end
// is passed over (only the colour and the cursor column it leaves are worked
// out), and the rest goes through the interpreter.
constexpr std::size_t kDeferredMax = 65536;
std::string deferred;
// text_attribute when the first byte kept was written: until the store is
// emptied the variable keeps it. A different value there means another
// module set it since, after the text kept.
uint8_t deferred_attribute = kLightGreyOnBlack;

// What a byte inside a sequence can be, for the scan: one look-up a byte.
constexpr uint8_t kLetter = 1;
constexpr uint8_t kFeed = 2;
constexpr std::array<uint8_t, 256> kInSequence = [] {
    std::array<uint8_t, 256> kinds{};
    for (int c = 0; c < 256; ++c)
        if (ansi_sequence_letter(static_cast<char>(c))) kinds[static_cast<std::size_t>(c)] = kLetter;
    kinds['\n'] = kFeed;
    return kinds;
}();

bool is_letter(char c) { return kInSequence[static_cast<unsigned char>(c)] == kLetter; }

// Whether the colour sequence from esc to its 'm' at end has 0 for its
// first parameter, which sets every part of the colour.
bool sets_whole_colour(std::string_view text, std::size_t esc, std::size_t end) {
    // Mostly "ESC[0;" or "ESC[0m", as the colour codes send them; the text
    // has a letter at end.
    if (text[esc + 2] != '0') return false;
    if (text[esc + 3] == ';' || esc + 3 == end) return true;
    std::size_t digits = esc + 2;
    while (digits < end && text[digits] == '0') ++digits;
    return digits > esc + 2 && (digits == end || text[digits] == ';');
}

// The escape sequences of text as the interpreter reads them (ESC, any one
// character, then everything up to a letter), in one pass: the last ones
// kept one by one, those before folded into what passing over text needs to
// know. A letter the interpreter does nothing for counts as a colour that
// changes nothing.
enum class SequenceKind : uint8_t { colour, reset };

struct Sequence {
    uint32_t start;
    uint32_t end;  // the position of its letter (or the text's end)
    SequenceKind kind;
    bool feed;     // holds a line feed, which is none
};

// What the sequences before a cut come to.
struct BeforeCut {
    std::size_t reset_from = std::string_view::npos;  // the last reset
    std::size_t last_end = 0;                         // the end of the last one
};

void fold(BeforeCut& before, const Sequence& s) {
    if (s.kind == SequenceKind::reset) before.reset_from = s.start;
    before.last_end = s.end + 1u;
}

constexpr std::size_t kRecentSequences = 1024;

struct SequenceScan {
    std::array<Sequence, kRecentSequences> recent;  // a ring: the last count of them
    std::size_t count = 0;                          // sequences seen
    BeforeCut folded;                               // those no longer in the ring
    std::size_t last_reset = std::string_view::npos;  // the start of the last reset of all
    const Sequence& back(std::size_t k) const { return recent[(count - 1 - k) % kRecentSequences]; }
    std::size_t kept() const { return std::min(count, kRecentSequences); }
};

SequenceScan scan;  // large: kept here rather than on the stack

// How many digits and semicolons text has from at on, as far as sixteen
// bytes show at once; the rest is looked at byte by byte.
std::size_t parameter_run(std::string_view text, std::size_t at) {
#if defined(__SSE2__)
    if (at + 16 > text.size()) return 0;
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const __m128i from_zero = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(from_zero, _mm_set1_epi8(9)), from_zero);
    const __m128i semicolons = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(';'));
    const unsigned run = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digits, semicolons)));
    return static_cast<std::size_t>(std::countr_one(run));
#else
    (void)text;
    (void)at;
    return 0;
#endif
}

// Where the next ESC from at on is (the text's size if none): the next one
// is mostly a few bytes on in coloured text, where a call to memchr would
// cost more than looking sixteen bytes at a time here.
std::size_t next_escape(std::string_view text, std::size_t at) {
#if defined(__SSE2__)
    const __m128i escapes = _mm_set1_epi8(kEscape);
    for (int block = 0; block < 4 && at + 16 <= text.size(); ++block, at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, escapes)));
        if (found != 0) return at + static_cast<std::size_t>(std::countr_zero(found));
    }
#endif
    const void* found = std::memchr(text.data() + at, kEscape, text.size() - at);
    return found == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

// Scans text up to its first sequence that acts; where that one starts
// (the text's size if none), and in end where it ends (its letter's place).
std::size_t scan_sequences(std::string_view all, std::size_t& acting_end) {
    scan.count = 0;
    scan.folded = BeforeCut{};
    scan.last_reset = std::string_view::npos;
    acting_end = all.size();
    std::size_t at = 0;
    auto keep = [](std::size_t start, std::size_t end, SequenceKind kind, bool feed) {
        if (scan.count >= kRecentSequences) fold(scan.folded, scan.recent[scan.count % kRecentSequences]);
        scan.recent[scan.count % kRecentSequences] =
            Sequence{static_cast<uint32_t>(start), static_cast<uint32_t>(end), kind, feed};
        ++scan.count;
    };
    while (at < all.size()) {
        const std::size_t esc = next_escape(all, at);
        if (esc == all.size()) return all.size();
        const std::size_t run = parameter_run(all, esc + 2);
        std::size_t end = esc + 2 + run;
        // Mostly a colour: '[', digits and semicolons, 'm', all in sight of
        // one look at sixteen bytes; no line feed in it, nothing that acts.
        if (run < 16 && end < all.size() && all[esc + 1] == '[' && all[end] == 'm') {
            const bool reset = sets_whole_colour(all, esc, end);
            if (reset) scan.last_reset = esc;
            keep(esc, end, reset ? SequenceKind::reset : SequenceKind::colour, false);
            at = end + 1;
            continue;
        }
        uint8_t seen = esc + 1 < all.size() && all[esc + 1] == '\n' ? kFeed : 0;
        uint8_t byte_kind = 0;
        while (end < all.size() && (byte_kind = kInSequence[static_cast<unsigned char>(all[end])]) != kLetter) {
            seen |= byte_kind;
            ++end;
        }
        const bool feed = seen != 0;
        SequenceKind kind = SequenceKind::colour;
        if (end < all.size()) {
            if (ansi_command_acts(all[end])) {
                acting_end = end;
                return esc;
            }
            if (all[end] == 'm') {
                if (sets_whole_colour(all, esc, end)) {
                    kind = SequenceKind::reset;
                    scan.last_reset = esc;
                }
            }
        }
        keep(esc, end, kind, feed);
        at = end + 1;
    }
    return all.size();
}

// Where the text still in sight starts: before the last feeds line feeds
// (those inside a sequence are none), not inside a sequence; what the
// sequences before it come to. Gives how many line feeds it found before
// that place, at most feeds_before: 0 as well when no such place is known.
// The text holds no sequence that acts: one that moves the cursor up would
// keep the line feeds from scrolling.
std::size_t find_cut(std::string_view all, std::size_t feeds, std::size_t feeds_before, std::size_t& cut,
                     BeforeCut& before) {
    std::size_t k = 0;  // sequences from the last one, passed by the place looked at
    std::size_t seen = 0;
    std::size_t at = all.size();
    std::size_t k_at_cut = 0;
    cut = 0;
    while (seen < feeds + feeds_before) {
        const void* lf = ::memrchr(all.data(), '\n', at);
        if (lf == nullptr) break;
        at = static_cast<std::size_t>(static_cast<const char*>(lf) - all.data());
        while (k < scan.kept() && scan.back(k).start > at) ++k;
        if (k == scan.kept() && scan.count > scan.kept()) break;  // further back than the ring holds
        const bool inside = k < scan.kept() && scan.back(k).end >= at && scan.back(k).start < at;
        if (inside && !scan.back(k).feed) break;  // the cut would stand inside it
        if (inside) continue;
        if (++seen == feeds) {
            cut = at;
            k_at_cut = k;
        }
    }
    if (seen < feeds || cut == 0) {
        cut = 0;
        return 0;
    }
    // Back from the last sequence before the cut to the last reset: mostly
    // near, where folding the whole ring would take every sequence in it.
    before = scan.folded;
    if (k_at_cut < scan.kept()) {
        before.last_end = scan.back(k_at_cut).end + 1u;
        for (std::size_t j = k_at_cut; j < scan.kept(); ++j)
            if (scan.back(j).kind == SequenceKind::reset) {
                before.reset_from = scan.back(j).start;
                break;
            }
    }
    return seen - feeds;
}

constexpr std::size_t kNoReset = std::string_view::npos;

// Where the last colour sequence of text that sets every part of the colour
// (its first parameter is 0) starts; 0 when there is none but the colours
// can be worked out from the start; kNoReset when looking back would take
// too long or a sequence start is in doubt. The text starts outside a
// sequence.
std::size_t last_colour_reset(std::string_view text) {
    constexpr int kLookBack = 32;
    std::size_t before = text.size();
    for (int step = 0; step < kLookBack; ++step) {
        const void* found = ::memrchr(text.data(), kEscape, before);
        if (found == nullptr) return 0;
        const std::size_t esc = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        // An ESC starts a sequence unless it stands inside one: the one
        // before it has ended once a letter comes two or more after it.
        if (esc > 0) {
            const void* earlier = ::memrchr(text.data(), kEscape, esc);
            if (earlier != nullptr) {
                std::size_t k = static_cast<std::size_t>(static_cast<const char*>(earlier) - text.data()) + 2;
                while (k < esc && !is_letter(text[k])) ++k;
                if (k >= esc) return kNoReset;
            }
        }
        std::size_t end = esc + 2;
        while (end < text.size() && !is_letter(text[end])) ++end;
        if (end < text.size() && text[end] == 'm' && sets_whole_colour(text, esc, end)) return esc;
        before = esc;
    }
    return kNoReset;
}

// The cursor column after plain text (no escape sequence) written from x.
int column_after(std::string_view text, int x) {
    for (const char c : text) {
        if (c == '\r') {
            x = 1;
        } else if (c == '\b') {
            if (x > 1) --x;
        } else if (c == '\t') {
            x = tab_stop_after(x);
        } else if (c != '\n' && c != '\a') {
            if (++x > kScreenColumns) x = 1;
        }
    }
    return x;
}

// The colour sequences of text from from on, through the interpreter.
void take_colours(std::string_view text, std::size_t from) {
    while (from < text.size()) {
        const void* found = std::memchr(text.data() + from, kEscape, text.size() - from);
        if (found == nullptr) return;
        const std::size_t esc = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        std::size_t end = esc + 2;
        while (!is_letter(text[end])) ++end;  // scan_sequences found the letter
        ansi_write(text.substr(esc, end + 1 - esc));
        from = end + 1;
    }
}

void put_plain_text(std::string_view text);

// Once the cursor stands on the window's bottom row, text followed by as
// many line feeds as the window has rows has scrolled out of it, and every
// row of the window has been written afresh; the cursor gets there after as
// many line feeds as it stood above it (a wrapped line only takes it there
// sooner), and sequences that act might move it up again. So the kept text
// is cut into pieces between those sequences, and what each piece needs to
// be passed over is found in one scan of the text:
struct Piece {
    std::size_t start;
    std::size_t acting;      // where the sequence that acts after it starts (the text's end if none)
    std::size_t next;        // where the next piece starts
    std::size_t last_reset;  // its last reset of all the colour (npos: none)
    // The place before its last rows line feeds (npos: none, or no carriage
    // return after the last sequence before it to tell the cursor column).
    std::size_t cut;
    std::size_t cut_reset;     // the last reset before cut (npos: none)
    std::size_t feeds_before;  // line feeds before cut, at most rows - 1
    int column;                // the cursor column at cut
    // With a save of the cursor after it and a cut that leaves the cursor on
    // the bottom row whatever row it stood on: the column the save takes
    // (0: unknown).
    int save_column;
    char letter;               // of the sequence that acts (0: none)
    char next_save;            // 's' or 'u': which comes first from this piece on (0: neither)
};

// Kept from one settle to the next for their storage; a text with more
// sequences that act is taken that many pieces at a time.
constexpr std::size_t kMaxPieces = 1024;
std::vector<Piece> pieces;
// Where text is passed over across pieces: from piece first's start to the
// place that lets piece last be passed over whatever the cursor row.
struct Step {
    std::size_t first;
    std::size_t last;
    // Up to piece last's save of the cursor: its cut hides what came before,
    // and later steps hide the rest.
    bool to_save;
};
std::vector<Step> steps;

// The cursor column where the piece from rest's start, cut at cut with the
// cursor at column there, has its sequence that acts at acting: from the
// last carriage return outside a sequence, or from cut, over the text
// between the sequences (those of the piece are in the scan's ring). 0 when
// the ring has lost some that would be needed.
int column_at_acting(std::string_view rest, std::size_t acting, std::size_t cut, int column) {
    // Back over the gaps between the sequences: gap k ends where sequence
    // k - 1 starts (acting for gap 0) and starts after sequence k.
    std::size_t gap_end = acting;
    std::size_t k = 0;
    std::size_t from = cut;
    for (;; ++k) {
        const bool have = k < scan.kept();
        if (!have && scan.count > scan.kept()) return 0;
        const std::size_t gap_start = have ? std::max<std::size_t>(scan.back(k).end + 1u, cut) : cut;
        const void* cr = ::memrchr(rest.data() + gap_start, '\r', gap_end - gap_start);
        if (cr != nullptr) {
            from = static_cast<std::size_t>(static_cast<const char*>(cr) - rest.data());
            column = 1;
            break;
        }
        if (gap_start == cut) break;
        gap_end = scan.back(k).start;
    }
    // Forward again from there.
    for (std::size_t j = k + 1; j-- > 0;) {
        const std::size_t end = j == 0 ? acting : scan.back(j - 1).start;
        const std::size_t start = j == k ? from : scan.back(j).end + 1u;
        column = column_after(rest.substr(start, end - start), column);
    }
    return column;
}

// Gives where the pieces found end.
std::size_t split_pieces(std::string_view all) {
    pieces.clear();
    const auto rows = static_cast<std::size_t>(screen.bottom);
    std::size_t at = 0;
    while (at < all.size() && pieces.size() < kMaxPieces) {
        const std::string_view rest = all.substr(at);
        std::size_t acting_end = 0;
        const std::size_t acting = scan_sequences(rest, acting_end);
        const bool acts = acting < rest.size();
        Piece piece{at,
                    at + acting,
                    acts ? at + acting_end + 1 : all.size(),
                    scan.last_reset == std::string_view::npos ? scan.last_reset : at + scan.last_reset,
                    std::string_view::npos,
                    std::string_view::npos,
                    0,
                    1,
                    0,
                    acts ? rest[acting_end] : '\0',
                    0};
        std::size_t cut = 0;
        BeforeCut before;
        const std::size_t feeds_before = find_cut(rest.substr(0, acting), rows, rows - 1, cut, before);
        if (cut > 0) {
            // No sequence comes after the last carriage return: it is one.
            const void* cr = ::memrchr(rest.data(), '\r', cut);
            const auto last_cr = cr == nullptr ? std::string_view::npos
                                               : static_cast<std::size_t>(static_cast<const char*>(cr) - rest.data());
            if (last_cr != std::string_view::npos && last_cr >= before.last_end) {
                piece.cut = at + cut;
                piece.cut_reset = before.reset_from == std::string_view::npos ? before.reset_from
                                                                              : at + before.reset_from;
                piece.feeds_before = feeds_before;
                piece.column = column_after(rest.substr(last_cr, cut - last_cr), 1);
                if (piece.letter == 's' && feeds_before + 1 >= rows)
                    piece.save_column = column_at_acting(rest, acting, cut, piece.column);
            }
        }
        pieces.push_back(piece);
        at = piece.next;
    }
    char next_save = 0;
    for (std::size_t i = pieces.size(); i-- > 0;) {
        if (pieces[i].letter == 's' || pieces[i].letter == 'u') next_save = pieces[i].letter;
        pieces[i].next_save = next_save;
    }
    return at;
}

// Whether nothing before the piece's place (its cut, or its clear of the
// window) is in sight at the end, whatever row the cursor stood on.
bool hides_what_came_before(const Piece& piece) {
    return piece.letter == 'J' ||
           (piece.cut != std::string_view::npos &&
            piece.feeds_before + 1 >= static_cast<std::size_t>(screen.bottom));
}

// The letters whose sequences go through position_cursor.
bool moves_cursor(char letter) { return letter != 0 && std::strchr("ABCDHfu", letter) != nullptr; }

// A piece onto the model, and its sequence that acts through the
// interpreter; text of it that scrolls out of the window by its end is
// passed over: only the colour and the cursor column it leaves are worked out.
void write_piece(std::string_view all, const Piece& piece) {
    std::size_t from = piece.start;
    const auto above = static_cast<std::size_t>(screen.bottom - std::clamp(screen.y, 1, screen.bottom));
    if (piece.cut != std::string_view::npos && piece.feeds_before >= above) {
        screen.x = piece.column;
        screen.y = screen.bottom;
        touch_rows(1, screen.bottom);
        take_colours(all.substr(0, piece.cut), piece.cut_reset == std::string_view::npos ? piece.start : piece.cut_reset);
        from = piece.cut;
    }
    ansi_write(all.substr(from, piece.next - from));
}

void write_pieces(std::string_view all, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) write_piece(all, pieces[i]);
}

// Where the text a step leaves out ends: piece last's clear, its save when
// the step is to it, or else its cut.
std::size_t step_place(const Step& step) {
    const Piece& end = pieces[step.last];
    return end.letter == 'J' || step.to_save ? end.acting : end.cut;
}

// The text from piece first's start up to piece last's place left out (its
// cut, its clear, or its save when the step is to it), and the rest of piece
// last written: only what the text left out leaves is worked out. Its
// sequences that act change no colour, and the cells they touch are out of
// sight by the end. With keep_rest, the rest is not written but left for
// later, the model standing where it starts: gives that place (npos when
// written).
std::size_t pass_over(std::string_view all, const Step& step, bool keep_rest) {
    const std::size_t first = step.first;
    const std::size_t last = step.last;
    const Piece& end = pieces[last];
    const bool clears = end.letter == 'J';
    const std::size_t place = step_place(step);
    // The colour: from the last reset of all of it before the place, which
    // may lie in an earlier piece, or else from where the model stands.
    std::size_t from_piece = last;
    std::size_t colours_from = clears || step.to_save ? end.last_reset : end.cut_reset;
    while (colours_from == std::string_view::npos && from_piece > first) colours_from = pieces[--from_piece].last_reset;
    if (colours_from == std::string_view::npos) colours_from = pieces[first].start;
    for (std::size_t i = from_piece; i <= last; ++i) {
        const Piece& piece = pieces[i];
        take_colours(all.substr(0, i == last ? place : piece.acting), std::max(colours_from, piece.start));
    }
    for (std::size_t i = first; i < last; ++i)
        if (moves_cursor(pieces[i].letter)) cursor_moved = true;
    if (!clears) {  // a clear homes the cursor and writes every row of the window itself
        screen.x = step.to_save ? end.save_column : end.column;
        screen.y = screen.bottom;
        touch_rows(1, screen.bottom);
        screen.hidden = false;
        ++screen.generation;
    }
    if (keep_rest) return place;
    ansi_write(all.substr(place, end.next - place));
    return std::string_view::npos;
}

// The pieces of text onto the model, the sequences that act through the
// interpreter as they are. Text before the last place that hides all that
// came before it is passed over. A cursor saved in that text is needed,
// though, unless saved again before it is restored: the text up to the save
// is then written, passed over in its turn up to the last such place before it.
// With keep_in_sight, the text after the last place passed over to is left
// for later, unless that is more than a small part of the store (text with
// no place to pass over to for long would be kept, and scanned, again and
// again): gives where it starts (npos: none).
std::size_t write_all_pieces(std::string_view all, bool keep_in_sight) {
    // The steps, found from the end back.
    steps.clear();
    std::size_t written_first = 0;  // pieces before the first step written as they are
    for (std::size_t end = pieces.size(); end > 0;) {
        std::size_t last = end;
        while (last-- > 0 && !hides_what_came_before(pieces[last])) {}
        if (last == std::string_view::npos) {
            written_first = end;
            break;
        }
        // Below the first step, the text up to piece end - 1's save is out of
        // sight: only the cursor it saves counts.
        const bool to_save = !steps.empty() && last + 1 == end && pieces[last].save_column != 0;
        std::size_t save = last;
        if (pieces[last].next_save != 's')
            while (save-- > 0 && pieces[save].letter != 's') {}
        if (pieces[last].next_save == 's' || save == std::string_view::npos) {
            steps.push_back({0, last, to_save});
            written_first = 0;
            break;
        }
        steps.push_back({save + 1, last, to_save});
        end = save + 1;
    }
    write_pieces(all, 0, written_first);
    std::size_t next = written_first;
    for (std::size_t i = steps.size(); i-- > 0;) {
        write_pieces(all, next, steps[i].first);
        const bool keep = keep_in_sight && i == 0 && all.size() - step_place(steps[i]) <= kDeferredMax / 4;
        const std::size_t kept = pass_over(all, steps[i], keep);
        if (kept != std::string_view::npos) return kept;
        next = steps[i].last + 1;
    }
    write_pieces(all, next, pieces.size());
    return std::string_view::npos;
}

// The kept text onto the model. With keep_in_sight (the store is full, and
// nothing looks at the model yet), the text after the last place that hides
// all before it is kept again instead: it would be worked out cell by cell
// now, and mostly scrolls out of sight before anything looks.
void settle(bool keep_in_sight = false) {
    if (deferred.empty()) return;
    std::string text;
    text.swap(deferred);
    // Whatever another module set the variable to comes after the text.
    const uint8_t set_since = text_attribute;
    keep_in_sight = keep_in_sight && set_since == deferred_attribute;
    text_attribute = deferred_attribute;
    std::string_view all(text);
    std::string_view in_sight;
    if (ansi_in_sequence() || all.size() >= UINT32_MAX) {
        ansi_write(all);
        all = {};
    }
    while (!all.empty()) {
        const std::size_t split = split_pieces(all);
        const std::size_t kept = write_all_pieces(all, keep_in_sight && split == all.size());
        if (kept != std::string_view::npos) {
            in_sight = all.substr(kept);
            break;
        }
        all.remove_prefix(split);
    }
    if (!in_sight.empty()) {
        // The model now stands where that text starts: the colour there
        // is the one it starts from.
        text.erase(0, static_cast<std::size_t>(in_sight.data() - text.data()));
        deferred.swap(text);
        deferred_attribute = text_attribute;
        return;
    }
    if (set_since != deferred_attribute) text_attribute = set_since;
    // The text swapped out keeps its storage for the next time.
    text.clear();
    if (deferred.empty()) deferred.swap(text);
}

}  // namespace

// ---------------------------------------------------------------- start ---

int screen_rows_for(bool direct, int terminal_rows) {
    // A shorter terminal still gets the PC's 25 rows: the screens are placed
    // for them, and the drawer cuts off the top rows, not the status rows.
    if (!direct || terminal_rows < kDefaultScreenRows) return kDefaultScreenRows;
    return std::min(terminal_rows, kMaxScreenRows);
}

void local_screen_start() {
    direct_video = !pcb_asks_for_bios() && platform::env("OVCRT").empty();
    // Linux has no screen cell to read the starting attribute from.
    text_attribute = kLightGreyOnBlack;
    saved_attribute = 0;
    cursor_moved = false;

    deferred.clear();
    bool drawn = screen_draw_start();
    int rows = screen_rows_for(direct_video, screen_terminal_rows());
    screen = LocalScreen{};
    screen.rows = rows;
    screen.cells.assign(static_cast<std::size_t>(kScreenColumns * rows), kBlankCell);
    screen.order = identity_order(rows);
    screen.changed.assign(static_cast<std::size_t>(rows), 1);
    caller_rows = static_cast<uint8_t>(rows - 2);

    ansi_start(text_attribute);
    ansi_set_monochrome(drawn && screen_terminal_mono());
    full_window();
    local_keyboard_start();
}

void local_screen_set_rows(int rows) {
    settle();
    rows = std::clamp(rows, kMinScreenRows, kMaxScreenRows);
    if (rows == screen.rows) return;
    int old_rows = screen.rows;
    int old_caller = old_rows - 2;
    int new_caller = rows - 2;

    // Keep the cursor's row in sight: when the caller window shrinks below it,
    // its top rows go.
    int shift = 0;
    if (screen.y <= old_caller) shift = std::max(0, screen.y - new_caller);

    std::vector<ScreenCell> cells(static_cast<std::size_t>(kScreenColumns * rows), kBlankCell);
    auto copy_row = [&](int from, int to) {
        std::copy_n(row_cells(from), kScreenColumns,
                    cells.begin() + static_cast<std::ptrdiff_t>((to - 1) * kScreenColumns));
    };
    for (int row = 1; row <= old_caller; ++row) {
        int target = row - shift;
        if (target >= 1 && target <= new_caller) copy_row(row, target);
    }
    copy_row(old_rows - 1, rows - 1);
    copy_row(old_rows, rows);

    int y = screen.y <= old_caller ? screen.y - shift : screen.y - old_rows + rows;
    int bottom = screen.bottom == old_rows     ? rows
                 : screen.bottom == old_caller ? new_caller
                                               : std::min(screen.bottom, rows);

    screen.cells = std::move(cells);
    screen.order = identity_order(rows);
    screen.changed.assign(static_cast<std::size_t>(rows), 1);
    screen.rows = rows;
    screen.bottom = bottom;
    screen.y = std::clamp(y, 1, bottom);
    ++screen.generation;
    caller_rows = static_cast<uint8_t>(new_caller);
}

// ------------------------------------------------------- console channel ---

void console_write(std::string_view text) {
    const bool drawn = screen_tty_fd() >= 0;
    // A bell rings as it comes, on a terminal that can ring it; text passed
    // over would lose it.
    if (drawn && text.find('\a') != std::string_view::npos) {
        settle();
        ansi_write(text);
    } else if (!text.empty()) {
        if (!deferred.empty() && text_attribute != deferred_attribute) settle();
        if (deferred.empty()) deferred_attribute = text_attribute;
        deferred.append(text);
        if (deferred.size() >= kDeferredMax) settle(true);
    }
    if (drawn) screen_update();
}

void screen_put_text(std::string_view text) {
    settle();
    put_plain_text(text);
}

namespace {

void put_plain_text(std::string_view text) {
    if (text.empty()) return;
    std::size_t i = 0;
    while (i < text.size()) {
        switch (text[i]) {
        case '\r':
            screen.x = 1;
            ++i;
            continue;
        case '\n':
            line_feed();
            ++i;
            continue;
        case '\b':
            if (screen.x > 1) --screen.x;
            ++i;
            continue;
        case '\a':
            screen_bell();
            ++i;
            continue;
        case '\t':
            screen.x = tab_stop_after(screen.x);
            ++i;
            continue;
        default:
            break;
        }
        // A run of characters that take a cell each, up to the row's end:
        // measured first, then stored in one simple (vectorised) loop.
        ScreenCell* cells = row_cells(screen.y) + (screen.x - 1);
        const std::size_t room = static_cast<std::size_t>(kScreenColumns - (screen.x - 1));
        const std::size_t n = plain_run(text.data() + i, std::min(text.size() - i, room));
        // Held in a local: a cell store could otherwise change it, as far as
        // the compiler knows, and it would be read again for every cell.
        const uint8_t attribute = text_attribute;
        store_cells(cells, text.data() + i, n, attribute);
        i += n;
        touch_row(screen.y);
        screen.x += static_cast<int>(n);
        if (screen.x > kScreenColumns) {
            screen.x = 1;
            line_feed();
        }
    }
    screen.hidden = false;
    ++screen.generation;
}

}  // namespace

// ------------------------------------------------------------ operations ---

void set_window(int bottom) {
    settle();
    screen.bottom = std::clamp(bottom, 1, screen.rows);
    // A cursor left below the new window stays on its last row.
    if (screen.y > screen.bottom) cursor_to(screen.x, screen.bottom);
}

void full_window() {
    settle();
    set_window(caller_rows + 2);
}

void local_goto(int x, int y) {
    settle();
    x = std::max(x, 1);
    y = std::max(y, 1);
    if (x > kScreenColumns || y > screen.bottom) return;
    cursor_to(x, y);
}

void position_cursor(int x, int y) {
    settle();
    local_goto(x, y);
    cursor_moved = true;
}

uint8_t current_text_attribute() {
    // Set by another module since the text kept: that comes after it.
    if (deferred.empty() || text_attribute != deferred_attribute) return text_attribute;
    if (!ansi_in_sequence()) {
        const std::size_t from = last_colour_reset(deferred);
        if (from != kNoReset) return ansi_attribute_after(std::string_view(deferred).substr(from));
    }
    settle();
    return text_attribute;
}

void clear_cursor_moved() {
    settle();
    cursor_moved = false;
}

uint8_t cursor_column() {
    settle();
    return static_cast<uint8_t>(screen.x);
}
uint8_t cursor_row() {
    settle();
    return static_cast<uint8_t>(screen.y);
}

void local_clear() {
    settle();
    for (int row = 1; row <= screen.bottom; ++row) fill_row(row, 1, text_attribute);
    cursor_to(1, 1);
}

void local_clear_eol() {
    settle();
    fill_row(screen.y, screen.x, text_attribute);
    ++screen.generation;
}

void hide_cursor() {
    settle();
    screen.hidden = true;
    ++screen.generation;
}

void normal_colour() {
    settle();
    text_attribute = kBrightWhiteOnBlack;
}
void inverse_colour() {
    settle();
    text_attribute = kBlackOnLightGrey;
}
void blink_colour() {
    settle();
    text_attribute = kBlinkBlackOnLightGrey;
}
void save_attribute() {
    settle();
    saved_attribute = text_attribute;
}
void restore_attribute() {
    settle();
    text_attribute = static_cast<uint8_t>(saved_attribute & 0xFF);
}

// ----------------------------------------------------------- read access ---

ScreenCell screen_cell(int column, int row) {
    settle();
    if (column < 1 || column > kScreenColumns || row < 1 || row > screen.rows) return kBlankCell;
    return row_cells(row)[column - 1];
}

int screen_rows() {
    settle();
    return screen.rows;
}
int window_bottom() {
    settle();
    return screen.bottom;
}
bool cursor_hidden() {
    settle();
    return screen.hidden;
}

support::Text screen_row_text(int row) {
    settle();
    support::Text text(kScreenColumns, ' ');
    if (row < 1 || row > screen.rows) return text;
    const ScreenCell* cells = row_cells(row);
    for (int column = 0; column < kScreenColumns; ++column)
        text[static_cast<std::size_t>(column)] = static_cast<char>(cells[column].character);
    return text;
}

const ScreenCell* screen_row_cells(int row) {
    settle();
    return row_cells(row);
}

bool screen_row_changed(int row) {
    settle();
    return screen.changed[static_cast<std::size_t>(row - 1)] != 0;
}

void screen_mark_drawn() {
    settle();
    std::fill(screen.changed.begin(), screen.changed.end(), 0);
}

void screen_mark_all_changed() {
    settle();
    std::fill(screen.changed.begin(), screen.changed.end(), 1);
    ++screen.generation;
}

uint32_t screen_generation() {
    settle();
    return screen.generation;
}

uint32_t screen_generation_kept() { return screen.generation; }

bool screen_may_have_changed(uint32_t generation) { return !deferred.empty() || screen.generation != generation; }

}  // namespace terminal
