// Writes that fail: a full disk (ENOSPC) and an I/O error (EIO), made by the
// file layer's testing aid TAVLORIN_INJECT_FAULT in the built program. Each
// ends the call through the fatal path (report, "$door.err", exit code 99
// after the pause, which the sysop's Enter cuts short), leaves the hand-over
// files as the BBS wrote them and no shared list damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_support.h"

namespace e2e::fault {
namespace {

constexpr const char* kPause = "(15 second delay) Press (Enter): ";
constexpr const char* kDiskWriteError = "Runtime error: I/O: Disk write error";

enum class Session {
    store_oneliner,  // a door run that stores a line on the wall
    new_caller,      // a logon run of a new caller: recorded at once
    no_screens,      // a door run with every screen off: only the write-backs
};

struct WriteFault {
    const char* name;
    Session session;
    const char* inject;        // TAVLORIN_INJECT_FAULT
    const char* report;        // in the fatal report
    bool users_written;        // the USERS write-back came before the failure
};

// The first write of these runs is the rewrite of the list (or, with no
// screen, the USERS record); the second of a run without screens is PCBOARD.SYS.
const WriteFault kFaults[] = {
    {"WallRewriteOnAFullDisk", Session::store_oneliner, "write:1:ENOSPC", kDiskWriteError, false},
    {"WallRewriteIoError", Session::store_oneliner, "write:1:EIO", kDiskWriteError, false},
    {"WallRewriteSyncIoError", Session::store_oneliner, "fsync:1:EIO", kDiskWriteError, false},
    {"WallRenameIoError", Session::store_oneliner, "rename:1:EIO", kDiskWriteError, false},
    {"LastCallersRewriteOnAFullDisk", Session::new_caller, "write:1:ENOSPC", kDiskWriteError, false},
    {"LastCallersRewriteIoError", Session::new_caller, "write:1:EIO", kDiskWriteError, false},
    {"LastCallersSyncOnAFullDisk", Session::new_caller, "fsync:1:ENOSPC", kDiskWriteError, false},
    {"UsersWriteBackOnAFullDisk", Session::no_screens, "write:1:ENOSPC", "WRITE FAILURE, FN=C:\\PCB\\USERS ", false},
    {"UsersWriteBackIoError", Session::no_screens, "write:1:EIO", "WRITE FAILURE, FN=C:\\PCB\\USERS ", false},
    {"PcboardSysWriteBackOnAFullDisk", Session::no_screens, "write:2:ENOSPC", "WRITE FAILURE, FN=C:\\PCB\\PCBOARD.SYS ", true},
};

void PrintTo(const WriteFault& f, std::ostream* os) { *os << f.name; }

class FailingWrite : public testing::TestWithParam<WriteFault> {};

TEST_P(FailingWrite, TakesTheFatalPathAndDamagesNothing) {
    const WriteFault& f = GetParam();
    BoardPlan plan;  // the caller at the local console: keys from the sysop's terminal
    plan.cnf.oneliners = f.session == Session::store_oneliner;
    if (f.session == Session::new_caller) plan.users[1].security = 5;
    Board board;
    make_board(board, plan);
    stage_lists(board);
    const BeforeRun before = note_files(board);

    Launch launch = board_launch(board, f.session == Session::new_caller ? kLogonRun : kDoorRun);
    launch.program = faulty_program_path();
    launch.env.push_back({"TAVLORIN_INJECT_FAULT", f.inject});
    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, launch, &why)) << why;
    if (f.session == Session::store_oneliner) {
        ASSERT_TRUE(wait_for_text(term, "Add an oneliner?")) << screen(term);
        send_keys(term, {"y"});
        ASSERT_TRUE(wait_for_text(term, "Use these codes for color")) << screen(term);
        type_text(term, "Written to a failing disk");
        send_keys(term, {"Enter"});
    }
    ASSERT_TRUE(wait_for_text(term, kPause, 20s)) << screen(term);
    send_keys(term, {"Enter"});
    ASSERT_EQ(wait_for_exit(term, 10s), 99) << screen(term);

    auto err = read_lines(board.own("$door.err"));
    ASSERT_EQ(err.size(), 2u);
    EXPECT_NE(err[1].find(f.report), std::string::npos) << err[1];
    EXPECT_NE(screen(term).find(f.report), std::string::npos) << screen(term);

    EXPECT_EQ(read_bytes(board.file("PCBOARD.SYS")), before.pcboard_sys) << "PCBOARD.SYS as the BBS wrote it";
    Bytes users = read_bytes(board.file("USERS"));
    if (f.users_written) {
        ASSERT_EQ(users.size(), before.users.size());
        EXPECT_TRUE(std::equal(users.begin(), users.begin() + kUserRecordSize, before.users.begin()));
        EXPECT_TRUE(std::equal(users.begin() + 2 * kUserRecordSize, users.end(),
                               before.users.begin() + 2 * kUserRecordSize));
    } else {
        EXPECT_EQ(users, before.users) << "USERS as the BBS wrote it";
    }
    EXPECT_EQ(as_text(read_bytes(board.own("lastcall.dat"))), before.lastcall);
    EXPECT_EQ(as_text(read_bytes(board.own("oneliners.dat"))), before.oneliners);
    EXPECT_TRUE(leftover_temporaries(board).empty());
}

// The door that is installed has no fault injection: the variable changes
// nothing, and its first write (the USERS record) goes to disk.
TEST(FaultE2E, TheInstalledDoorIgnoresTheFaultVariable) {
    Board board;
    make_board(board, BoardPlan{});
    const BeforeRun before = note_files(board);
    Launch launch = board_launch(board, kDoorRun);
    launch.env.push_back({"TAVLORIN_INJECT_FAULT", "write:1:ENOSPC"});
    Outcome run = run_headless(launch);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_FALSE(std::filesystem::exists(board.own("$door.err")));
    EXPECT_EQ(handed_back_problem(board, before, BoardPlan{}), "");
}

INSTANTIATE_TEST_SUITE_P(FaultE2E, FailingWrite, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<WriteFault>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace e2e::fault
