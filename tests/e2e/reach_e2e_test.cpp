// What the door reaches on disk: links planted where it locks and writes,
// ".." in a BBS name, and a BBS directory given as a long Linux path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fixture_board.h"
#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A logon run of a caller at the new-caller level: the door adds the caller
// to the last-callers list and ends, with no key asked for.
BoardPlan new_caller_plan() {
    BoardPlan plan;
    plan.cnf.last_callers = true;
    plan.cnf.new_caller_security = 20;  // the caller's own level
    return plan;
}

const std::vector<std::string> kList = {"@CLS@", "title", "title", " ", " an older entry"};

struct PlantedLink {
    const char* name;
    bool to_existing_file;
};

class PlantedLockLink : public testing::TestWithParam<PlantedLink> {};

// A link at the lock's name, to a private file or to a name that does not
// exist: the door neither writes nor creates anything through it, and ends
// through the run-time failure path without touching the list.
TEST_P(PlantedLockLink, IsRefusedAndNothingIsWrittenThroughIt) {
    Board board;
    make_board(board, new_caller_plan());
    write_lines(board.own("lastcall.dat"), kList);
    const Bytes list_before = read_bytes(board.own("lastcall.dat"));
    const fs::path target = board.root / "private" / "secret";
    fs::create_directories(target.parent_path());
    if (GetParam().to_existing_file) {
        write_lines(target, {"not the door's"});
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    }
    const Bytes target_before = GetParam().to_existing_file ? read_bytes(target) : Bytes{};
    ASSERT_EQ(symlink(target.c_str(), board.own(GetParam().name).c_str()), 0);

    Outcome run = run_headless(board_launch(board, {kPortFile, kSystemDir}));
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 99) << run.out << run.err;

    EXPECT_TRUE(fs::is_symlink(board.own(GetParam().name)));
    EXPECT_EQ(read_bytes(board.own("lastcall.dat")), list_before);
    if (GetParam().to_existing_file) {
        EXPECT_EQ(read_bytes(target), target_before);
        EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    } else {
        EXPECT_FALSE(fs::exists(target)) << "created through the link";
    }
}

INSTANTIATE_TEST_SUITE_P(ReachE2E, PlantedLockLink,
                         testing::Values(PlantedLink{"lastcall.lck", true}, PlantedLink{"lastcall.lck", false}),
                         [](const testing::TestParamInfo<PlantedLink>& planted) {
                             return std::string(planted.param.to_existing_file ? "ToAPrivateFile"
                                                                               : "ToAMissingName");
                         });

// The rewritten list is a plain file in the door's directory, and no
// temporary is left beside it.
TEST(ReachE2E, RewrittenListIsAPlainFileWithNoTemporaryLeft) {
    Board board;
    make_board(board, new_caller_plan());
    write_lines(board.own("lastcall.dat"), kList);
    Outcome run = run_headless(board_launch(board, {kPortFile, kSystemDir}));
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(board.own("lastcall.dat"))));
    auto lines = read_lines(board.own("lastcall.dat"));
    ASSERT_EQ(lines.size(), 104u);
    EXPECT_EQ(lines[5], " an older entry");
    for (const auto& entry : fs::directory_iterator(board.root))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// C:\..\PCB\USERS would be the directory above the one DRIVE_C maps; as on
// DOS, ".." stops at the drive's root, so the door uses the board's own
// USERS file and the one planted above the drive is neither read nor written.
TEST(ReachE2E, DotDotStopsAtTheDrivesRoot) {
    BoardPlan plan;
    plan.dat.users_path = "C:\\..\\PCB\\USERS";
    Board board;
    make_board(board, plan);
    const fs::path above = board.root / "PCB" / "USERS";  // C:\..\PCB\USERS, reached by climbing
    fs::create_directories(above.parent_path());
    Bytes planted = read_bytes(board.file("USERS"));  // record 2, the caller's, renamed
    for (std::size_t i = kUserRecordSize; i < kUserRecordSize + 25; ++i) planted[i] = 'Z';
    write_bytes(above, planted);

    Outcome run = run_headless(board_launch(board, {kPortFile, kSystemDir, "DOOR"}));
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(read_bytes(above), planted) << "the record went back above the drive";
    EXPECT_FALSE(has_old_time(board.file("USERS"))) << "the board's own record written back";
    const Bytes users = read_bytes(board.file("USERS"));
    EXPECT_EQ(get_text(Bytes(users.begin() + kUserRecordSize, users.end()), user_field::name).substr(0, 15),
              "MARTA LINDQVIST");
}

// The 50-character cut belongs to DOS names: a BBS directory given as a long
// Linux path is used whole.
TEST(ReachE2E, LongLinuxSystemDirectory) {
    Board board;
    make_board(board, BoardPlan{});
    const fs::path long_dir = board.root / "a-directory-name-long-enough-to-pass-fifty-characters" / "pcb";
    fs::create_directories(long_dir.parent_path());
    fs::create_directory_symlink(board.bbs_dir, long_dir);
    ASSERT_GT(long_dir.string().size(), 60u);
    const Bytes sys_before = read_bytes(board.file("PCBOARD.SYS"));

    Outcome run = run_headless(board_launch(board, {kPortFile, long_dir.string(), "DOOR"}));
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.err.find("Can't open"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(board.own("$door.err")));
    EXPECT_FALSE(has_old_time(board.file("PCBOARD.SYS"))) << "PCBOARD.SYS handed back";
    EXPECT_EQ(read_bytes(board.file("PCBOARD.SYS")).size(), sys_before.size());
}

}  // namespace
}  // namespace e2e
