// What the fault tests share, beside the caller on a real line
// (caller_line.h): the door's shared files in their own format, and the
// checks that nothing was lost or damaged.
//
// Every check returns a description of what is wrong, empty when all is well,
// so that runs made on many threads at once are judged on the test's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "caller_line.h"
#include "fixture_board.h"
#include "harness.h"

namespace e2e::fault {

// How many runs a repeated fault test makes: TAVLORIN_FAULT_RUNS when set
// (for the long runs behind the published figures), else the given number.
int fault_runs(int quick);

// Runs one(i) for i = 0 .. runs-1, at most width at a time on threads of
// their own, and gives back what each returned.
std::vector<std::string> run_parallel(int runs, int width, const std::function<std::string(int)>& one);

// What went wrong in a set of runs: "" when nothing did, else a count and
// the first few descriptions.
std::string summary_of_problems(const std::vector<std::string>& problems);

// Words of a door run and of a logon run (mode '-': the carrier is watched).
// Inline, so that tables of other files may be built from them at start.
inline const std::vector<std::string> kDoorRun = {kPortFile, kSystemDir, "-", "DOOR"};
inline const std::vector<std::string> kLogonRun = {kPortFile, kSystemDir, "-"};

// A remote caller on COM1 with every screen on.
BoardPlan session_plan(LineKind kind);

// The prompts of a session as the caller hears them.
inline const std::string kAnyKey = "Press any key to continue...";
inline const std::string kAddQuestion = "Add an oneliner? [N/y] ";
inline const std::string kEditorPrompt = std::string("\xC4\xAF> ", 4);
inline const std::string kPreviewQuestion = "Is this what you want? [Y/n] ";
inline const std::string kStatisticsShown = "Unlimited";
inline const std::string kCredit = "Tavlorin 3.0";

// ---- The shared files in the door's own format ----

std::string lastcall_bytes(const std::vector<std::string>& entries);  // title + 100 entries
std::string oneliners_bytes(const std::vector<std::string>& lines);   // 50 lines, oldest first
std::vector<std::string> sample_entries();                            // a full list of 100
std::vector<std::string> sample_wall();                               // a full wall of 50

// Writes both lists into the door's directory, and gives the board the
// directory of its logoff screen.
void stage_lists(const Board& board);

// The CR LF lines of a file, or why it is not made of whole CR LF lines.
std::vector<std::string> crlf_lines(const std::string& bytes, std::string* problem);

// "" when the file is a whole list as the door writes it: the four title
// lines, then exactly 100 entries of at most 160 characters.
std::string lastcall_problem(const std::string& bytes);
// "" when the file is a whole wall: exactly 50 lines of at most 120 characters.
std::string oneliners_problem(const std::string& bytes);

// The wall after one addition: lines 2 to 50 of the old, then the new line.
std::string wall_with(const std::string& old_bytes, const std::string& stored);
// "" when the list is the old one with one entry in front for the name.
std::string lastcall_added_problem(const std::string& old_bytes, const std::string& now_bytes,
                                   const std::string& name, bool new_caller);

std::string as_text(const Bytes& bytes);

// What the door's files held before a run.
struct BeforeRun {
    Bytes pcboard_sys, users;
    std::string lastcall, oneliners;
};
BeforeRun note_files(const Board& board);

// Temporary files a rewrite left beside the lists.
std::vector<std::string> leftover_temporaries(const Board& board);

// "" when the caller was logged off by the door: the logoff lines in the
// caller log (whole 64-byte entries), PCBOARD.SYS blanked from byte 9 to
// 127, the other USERS records untouched, no fatal report.
std::string logged_off_problem(const Board& board, const BeforeRun& before, const std::string& reason);

// "" when the caller was handed back: nothing in the caller log, PCBOARD.SYS
// as the BBS wrote it but for the conference and the minutes left.
std::string handed_back_problem(const Board& board, const BeforeRun& before, const BoardPlan& plan);

}  // namespace e2e::fault
