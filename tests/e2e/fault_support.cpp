/*
 * Sets up the door's shared lists for the fault tests and judges what a run left behind.
 * stage_lists writes a full last-callers list and wall, note_files then takes a snapshot before
 * the door starts, and the checks compare the files with it afterwards. Each check returns a text
 * for the first problem it meets, or "" when there is none, so a run inside run_parallel can pass
 * it on and summary_of_problems can condense the results. Builders and checks rely on the same
 * layout, 104 and 50 CRLF lines, so a format change must be made in both.
 */
#include "fault_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace e2e::fault {

namespace fs = std::filesystem;

int fault_runs(int quick) {
    const char* value = std::getenv("TAVLORIN_FAULT_RUNS");
    if (value == nullptr) return quick;
    // atoi gives 0 for text that is no number, so such a value, like zero or a negative one, falls
    // back to quick.
    int runs = std::atoi(value);
    return runs > 0 ? runs : quick;
}

// Works in batches: 30 runs at width 12 go as 0-11, 12-23 and 24-29, and a batch starts only when
// the one before has been joined. width must be above zero, or first would not advance.
std::vector<std::string> run_parallel(int runs, int width, const std::function<std::string(int)>& one) {
    std::vector<std::string> results(static_cast<std::size_t>(runs));
    for (int first = 0; first < runs; first += width) {
        std::vector<std::thread> threads;
        for (int i = first; i < std::min(runs, first + width); ++i)
            threads.emplace_back([&, i] {
                try {
                    // Each thread writes only its own slot of a vector that is not resized
                    // meanwhile, so no lock is needed.
                    results[static_cast<std::size_t>(i)] = one(i);
                } catch (const std::exception& e) {
                    // An exception leaving a thread function would terminate the whole test
                    // program; here it becomes that run's problem.
                    results[static_cast<std::size_t>(i)] = std::string("exception: ") + e.what();
                }
            });
        for (auto& t : threads) t.join();
    }
    return results;
}

std::string summary_of_problems(const std::vector<std::string>& problems) {
    std::size_t bad = 0;
    std::string shown;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        if (problems[i].empty()) continue;
        // Counts every failure but quotes only the first three, which keeps the report of a long
        // series readable.
        if (++bad <= 3) shown += "run " + std::to_string(i) + ": " + problems[i] + "\n";
    }
    if (bad == 0) return {};
    return std::to_string(bad) + " of " + std::to_string(problems.size()) + " runs went wrong:\n" + shown;
}

BoardPlan session_plan(LineKind kind) {
    BoardPlan plan;
    plan.dat.com_port = "COM1";
    plan.caller.connect_text = "2400";
    // Differs from the last conference, 4, on purpose: handed_back_problem expects 4 in
    // PCBOARD.SYS, so a conference left at 9 shows up.
    plan.caller.conference = 9;
    plan.users[1].last_conference = 4;
    plan.port_file_line = kind == LineKind::uart ? "HAYES" : "FOSSIL";
    plan.cnf.last_callers = plan.cnf.oneliners = plan.cnf.statistics = plan.cnf.operator_banner = true;
    return plan;
}


// ---- The shared files ----

namespace {

// Without the @X codes the three bars are equally wide: 22 + 33 + 23 makes 78 in the middle one,
// like the 78 block characters above and below. lastcall_problem compares these lines byte for
// byte.
const std::vector<std::string>& title_lines() {
    static const std::vector<std::string> title{
        "@CLS@@X07 @X7F" + std::string(78, '\xDF') + "@X07",
        "@X0F @X70" + std::string(22, ' ') + "L  A  S  T    C  A  L  L  E  R  S" + std::string(23, ' ') + "@X07",
        "@X0F @X78" + std::string(78, '\xDC') + "@X07",
        " ",
    };
    return title;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const auto& l : lines) bytes += l + "\r\n";
    return bytes;
}

// Cuts a longer text as well as filling a shorter one, so the result is exactly width characters.
std::string padded(std::string text, std::size_t width) {
    text.resize(width, ' ');
    return text;
}

}  // namespace

// Four title lines and 100 entry lines; unused places become empty lines, and entries past the
// hundredth are dropped.
std::string lastcall_bytes(const std::vector<std::string>& entries) {
    std::vector<std::string> lines = title_lines();
    for (std::size_t i = 0; i < 100; ++i) lines.push_back(i < entries.size() ? entries[i] : "");
    return joined(lines);
}

std::string oneliners_bytes(const std::vector<std::string>& lines) {
    std::vector<std::string> wall(lines);
    wall.resize(50);
    return joined(wall);
}

// The list is full and its entries are numbered, so one addition must push out the last entry and
// a shift by the wrong amount is noticed.
std::vector<std::string> sample_entries() {
    std::vector<std::string> entries;
    for (int i = 0; i < 100; ++i)
        entries.push_back(" @X03 21-11-94@X0B 23:12       @X0F" + padded("EARLIER CALLER " + std::to_string(i), 25) +
                          "@X0B " + padded("Porto, Portugal", 24) + "@X03 33600");
    return entries;
}

std::vector<std::string> sample_wall() {
    std::vector<std::string> wall;
    for (int i = 0; i < 50; ++i) wall.push_back("@X0BWall line " + std::to_string(i) + " @X0Eof the old wall");
    return wall;
}

// Must come before note_files, which reads both lists. Each stream is a temporary, closed at the
// end of its statement, so the bytes are in the files on return.
void stage_lists(const Board& board) {
    // The logoff screen's directory (PCBOARD.DAT names GEN\LOGOFF), so that
    // the screen is simply missing rather than a path the file layer reports.
    fs::create_directories(board.bbs_dir / "GEN");
    std::ofstream(board.own("lastcall.dat"), std::ios::binary) << lastcall_bytes(sample_entries());
    std::ofstream(board.own("oneliners.dat"), std::ios::binary) << oneliners_bytes(sample_wall());
}

// Sets *problem only on failure, so the caller passes in an empty string; the lines before the bad
// spot are still returned. Empty input gives no lines and no problem.
std::vector<std::string> crlf_lines(const std::string& bytes, std::string* problem) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos) {
            *problem = "ends in a partial line after " + std::to_string(lines.size()) + " lines";
            return lines;
        }
        std::string line = bytes.substr(at, end - at);
        // The search stops at the first CR LF pair, so a CR or LF still inside the line is a stray
        // one: "a\r\r\n" yields "a\r" and is reported.
        if (line.find_first_of("\r\n") != std::string::npos) {
            *problem = "line " + std::to_string(lines.size() + 1) + " holds a lone CR or LF";
            return lines;
        }
        lines.push_back(std::move(line));
        at = end + 2;
    }
    return lines;
}

std::string lastcall_problem(const std::string& bytes) {
    std::string problem;
    std::vector<std::string> lines = crlf_lines(bytes, &problem);
    if (!problem.empty()) return "lastcall.dat " + problem;
    // The count is settled before the loops below index the title lines.
    if (lines.size() != 104) return "lastcall.dat has " + std::to_string(lines.size()) + " lines, not 104";
    for (std::size_t i = 0; i < 4; ++i)
        if (lines[i] != title_lines()[i]) return "lastcall.dat title line " + std::to_string(i + 1) + " damaged";
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (lines[i].size() > 160) return "lastcall.dat line " + std::to_string(i + 1) + " longer than 160";
    return {};
}

std::string oneliners_problem(const std::string& bytes) {
    std::string problem;
    std::vector<std::string> lines = crlf_lines(bytes, &problem);
    if (!problem.empty()) return "oneliners.dat " + problem;
    if (lines.size() != 50) return "oneliners.dat has " + std::to_string(lines.size()) + " lines, not 50";
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].size() > 120) return "oneliners.dat line " + std::to_string(i + 1) + " longer than 120";
    return {};
}

std::string wall_with(const std::string& old_bytes, const std::string& stored) {
    std::string problem;
    std::vector<std::string> lines = crlf_lines(old_bytes, &problem);
    // Brings a short wall to 50 lines, which also makes the erase valid when the old file was
    // empty.
    lines.resize(50);
    lines.erase(lines.begin());
    lines.push_back(stored);
    return joined(lines);
}

std::string lastcall_added_problem(const std::string& old_bytes, const std::string& now_bytes,
                                   const std::string& name, bool new_caller) {
    // Guarantees the 104 lines that the indexing of now_lines below depends on.
    if (std::string p = lastcall_problem(now_bytes); !p.empty()) return p;
    std::string problem;
    std::vector<std::string> old_lines = crlf_lines(old_bytes, &problem);
    std::vector<std::string> now_lines = crlf_lines(now_bytes, &problem);
    old_lines.resize(104);
    const std::string& entry = now_lines[4];
    // Both forms take seven columns on screen, as the colour codes take none, so the name starts
    // in the same column.
    const std::string mark = new_caller ? " @X04[@X0CNEW@X04] " : std::string(7, ' ');
    if (entry.find(mark + "@X0F" + padded(name, 25) + "@X0B ") == std::string::npos)
        return "lastcall.dat entry 1 is not the caller's: " + entry;
    // The list grows at the top, so each old entry moves down one: line index 5 is entry 2 and
    // must equal old entry 1. Old entry 100, index 103, has dropped out and is not compared.
    for (std::size_t i = 5; i < 104; ++i)
        if (now_lines[i] != old_lines[i - 1])
            return "lastcall.dat entry " + std::to_string(i - 3) + " is not the old entry " + std::to_string(i - 4);
    return {};
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

BeforeRun note_files(const Board& board) {
    // Filled by position, with two byte fields and then two text fields; swapping two of the same
    // type would still compile.
    return {read_bytes(board.file("PCBOARD.SYS")), read_bytes(board.file("USERS")),
            as_text(read_bytes(board.own("lastcall.dat"))), as_text(read_bytes(board.own("oneliners.dat")))};
}

std::vector<std::string> leftover_temporaries(const Board& board) {
    std::vector<std::string> left;
    // Looks only at the top level of the door directory, and matches ".tmp" anywhere in the name.
    for (const auto& entry : fs::directory_iterator(board.root)) {
        std::string name = entry.path().filename().string();
        if (name.find(".tmp") != std::string::npos) left.push_back(name);
    }
    return left;
}

namespace {

// The records of USERS other than the caller's (number 2) are as before.
std::string other_users_problem(const Board& board, const BeforeRun& before) {
    Bytes users = read_bytes(board.file("USERS"));
    // Equal sizes keep the comparisons below inside both buffers. They cover record 1 and
    // everything from record 3 on, so both files need at least two records.
    if (users.size() != before.users.size()) return "USERS changed size";
    if (!std::equal(users.begin(), users.begin() + kUserRecordSize, before.users.begin()) ||
        !std::equal(users.begin() + 2 * kUserRecordSize, users.end(), before.users.begin() + 2 * kUserRecordSize))
        return "a USERS record other than the caller's changed";
    return {};
}

std::string log_text(const std::vector<std::string>& entries) {
    std::string text;
    for (const auto& e : entries) text += e + "\n";
    return text;
}

}  // namespace

std::string logged_off_problem(const Board& board, const BeforeRun& before, const std::string& reason) {
    auto entries = caller_log_entries(board.file("CALLER"));
    if (!entries) return "caller log not made of 64-byte entries:\n" + as_text(read_bytes(board.file("CALLER")));
    if (!in_order(log_text(*entries), {"      " + reason, "      Minutes Used: ", " MARTA LINDQVIST Off Abnormally",
                                       std::string(62, '*')}))
        return "caller log lacks the logoff lines:\n" + log_text(*entries);
    Bytes sys = read_bytes(board.file("PCBOARD.SYS"));
    // The expected bytes are derived from the snapshot, so a field that should have survived the
    // blanking is checked too.
    if (sys != blanked_pcboard_sys(before.pcboard_sys)) return "PCBOARD.SYS not blanked as it should be";
    if (std::string p = other_users_problem(board, before); !p.empty()) return p;
    if (fs::exists(board.own("$door.err"))) return "a fatal report: " + as_text(read_bytes(board.own("$door.err")));
    return {};
}

std::string handed_back_problem(const Board& board, const BeforeRun& before, const BoardPlan& plan) {
    if (!read_bytes(board.file("CALLER")).empty())
        return "log lines on a normal return:\n" + as_text(read_bytes(board.file("CALLER")));
    Bytes sys = read_bytes(board.file("PCBOARD.SYS"));
    // Checked before minutes_left is read from the new file at its offset.
    if (sys.size() != before.pcboard_sys.size()) return "PCBOARD.SYS changed size";
    Bytes expected = before.pcboard_sys;
    put_u8(expected, sys_field::conference, plan.users[1].last_conference);
    put_u16(expected, sys_field::conference_ext, plan.users[1].last_conference_ext);
    // The time left depends on how long the session ran, so the door's own value is copied into
    // the expectation and any value passes; every other byte must match.
    put_u16(expected, sys_field::minutes_left, get_u16(sys, sys_field::minutes_left));
    if (sys != expected) return "PCBOARD.SYS not as handed over";
    if (std::string p = other_users_problem(board, before); !p.empty()) return p;
    if (fs::exists(board.own("$door.err"))) return "a fatal report: " + as_text(read_bytes(board.own("$door.err")));
    return {};
}

}  // namespace e2e::fault
