// The file layer: retries and diagnostics, the text device, the fast line
// reader, guarded record operations and memory blocks.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support.h"

#include "app/startup.h"
#include "support/capture.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "support/failure.h"
#include "support/file_access.h"
#include "support/hooks.h"
#include "terminal/macros.h"
#include "tests/support/file_faults.h"

namespace {

namespace fs = std::filesystem;
using support::Text;

// Global because the sink is the plain function below, which carries no state of its own; SetUp
// empties it for each test.
std::vector<std::string> diag_lines;
// Stores a copy, as the view need not stay valid after the call returns.
void capture_diag(std::string_view line) { diag_lines.emplace_back(line); }

constexpr platform::DosDateTime kStart{2026, 3, 14, 10, 0, 0, 0};

// Milliseconds the fake clock moved since kStart (within one day).
int64_t elapsed_ms() {
    // Only the hour is subtracted, because the minutes, seconds and hundredths of kStart are zero:
    // 10:00:06.00 gives 6000.
    platform::DosDateTime t = platform::clock_now();
    return ((static_cast<int64_t>(t.hour - kStart.hour) * 60 + t.minute) * 60 + t.second) * 1000 +
           t.hundredths * 10;
}

// Starts only the hooks, the file layer and the macros instead of the whole program, and collects
// diagnostics in diag_lines. Retry pauses run on the fake clock, so tests can check them to the
// millisecond without waiting.
class FileAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        start_dir_ = platform::current_dir();
        char pattern[] = "/tmp/tavlorin-access-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_TRUE(platform::change_dir(dir_));
        app::install_hooks();
        // Runs before the sink is put in, so nothing the start sets can replace the sink.
        support::file_access_start();
        terminal::macros_start();
        support::set_diag_sink(capture_diag);
        diag_lines.clear();
        platform::clear_faults();
        platform::use_fake_clock(kStart);
        platform::end_program_throws(true);
    }
    // Clock, faults, memory limit and sink belong to the process and would leak into the next
    // test. The directory is left before it is deleted.
    void TearDown() override {
        platform::end_program_throws(false);
        platform::use_real_clock();
        platform::clear_faults();
        platform::set_memory_limit(0);
        support::set_diag_sink(nullptr);
        platform::change_dir(start_dir_);
        fs::remove_all(dir_);
    }
    std::string start_dir_;
    std::string dir_;
};

// ---- Opens and their retries ----

TEST_F(FileAccessTest, MissingFileIsSilent) {
    // Error 2 is an ordinary answer, not a fault: the call fails at once, without a diagnostic, a
    // pause or a retry. The name is recorded all the same.
    EXPECT_EQ(support::dos_open("nofile.dat", support::kOpenRead), -1);
    EXPECT_EQ(support::dos_error(), 2);
    EXPECT_TRUE(diag_lines.empty());
    EXPECT_EQ(elapsed_ms(), 0);
    EXPECT_EQ(support::current_file_name(), "nofile.dat");
}

TEST_F(FileAccessTest, MissingDirectoryGivesOneLineAndOnePause) {
    // A missing directory is reported, unlike a missing file, but it is not retried: one line and
    // one pause of 3000 ms.
    EXPECT_EQ(support::dos_open("NODIR\\FILE.DAT", support::kOpenRead), -1);
    ASSERT_EQ(diag_lines.size(), 1u);
    EXPECT_EQ(diag_lines[0], " DOS error [DIR NOT FOUND] on file [NODIR\\FILE.DAT] during [OPEN]");
    EXPECT_EQ(elapsed_ms(), 3000);
}

TEST_F(FileAccessTest, RefusedOpenIsRetriedRetryCountTimes) {
    test_support::write_file(dir_ + "/locked.dat", "x");
    struct Case {
        int16_t retries;
        std::size_t lines;
    };
    // The count is the number of attempts, not of repeats after the first. 5 means five opens and
    // five lines, while 0 and -3 make no open at all and still return -1.
    for (Case c : {Case{5, 5}, Case{2, 2}, Case{1, 1}, Case{0, 0}, Case{-3, 0}}) {
        // Each round starts the layer anew, so neither the retry count nor the diagnostics of the
        // round before carry over.
        support::file_access_start();
        support::set_diag_sink(capture_diag);
        support::set_retry_count(c.retries);
        diag_lines.clear();
        platform::use_fake_clock(kStart);
        platform::clear_faults();
        // Refused for good, so that nothing but the retry count can end the loop.
        platform::inject_fault(platform::FileCall::open, 1, EACCES, platform::kFaultForever);

        EXPECT_EQ(support::dos_open("locked.dat", support::kOpenReadWrite), -1);
        ASSERT_EQ(diag_lines.size(), c.lines) << c.retries;
        for (const std::string& line : diag_lines)
            EXPECT_EQ(line, " DOS error [ACCESS DENIED] on file [locked.dat] during [OPEN]");
        // Every refusal is followed by a pause, the last one included: five attempts take 15000
        // ms, not 12000.
        EXPECT_EQ(elapsed_ms(), static_cast<int64_t>(c.lines) * 3000);
        EXPECT_EQ(platform::file_call_count(platform::FileCall::open), static_cast<int>(c.lines));
    }
}

TEST_F(FileAccessTest, OpenLetThroughOnALaterAttempt) {
    test_support::write_file(dir_ + "/busy.dat", "x");
    // Opens 1 and 2 are refused and the third succeeds, which costs two lines and 2 x 3000 ms. The
    // retry count is the one set by the start and has to allow at least three attempts.
    platform::inject_fault(platform::FileCall::open, 1, EACCES, 2);
    int16_t handle = support::dos_open("busy.dat", support::kOpenRead);
    EXPECT_GE(handle, 0);
    EXPECT_EQ(diag_lines.size(), 2u);
    EXPECT_EQ(elapsed_ms(), 6000);
    support::dos_close(handle);

    // Other errors are named by number.
    diag_lines.clear();
    // EMFILE becomes DOS error 4, which has no wording of its own in the diagnostic. One attempt
    // is enough here, so the retry count is lowered to 1.
    platform::inject_fault(platform::FileCall::open, 1, EMFILE);
    support::set_retry_count(1);
    EXPECT_EQ(support::dos_open("busy.dat", support::kOpenRead), -1);
    ASSERT_EQ(diag_lines.size(), 1u);
    EXPECT_EQ(diag_lines[0], " DOS error [4] on file [busy.dat] during [OPEN]");
}

TEST_F(FileAccessTest, TrailingBlanksAreNotPartOfTheName) {
    test_support::write_file(dir_ + "/x.dat", "hello");
    // Blanks and tabs at the end are cut before the name is used and before it is recorded.
    int16_t handle = support::dos_open("x.dat   \t ", support::kOpenRead);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(support::current_file_name(), "x.dat");
    // Names are kept only for handles 2 to 10, and which handle comes back depends on what else
    // the process has open, so the check is made only inside that range.
    if (handle >= 2 && handle <= 10) {
        EXPECT_EQ(support::handle_name(handle), "x.dat");
    }
    support::dos_close(handle);
    // Found although the file on disk is in lower case: names are matched without regard to case,
    // and trailing blanks are dropped here as well.
    EXPECT_TRUE(support::dos_exists("X.DAT  "));
    EXPECT_FALSE(support::dos_exists("   "));
    // Empty names fail at once, both for opening and for creating, and leave no diagnostic.
    EXPECT_EQ(support::dos_open("", support::kOpenRead), -1);
    EXPECT_EQ(support::dos_create(""), -1);
    EXPECT_TRUE(diag_lines.empty());

    std::string long_name(80, 'n');
    support::dos_exists(long_name);
    // The recorded name is cut to 64 characters, here from 80.
    EXPECT_EQ(support::current_file_name(), std::string(64, 'n'));
}

TEST_F(FileAccessTest, HandleNamesFollowTheHandles) {
    test_support::write_file(dir_ + "/a.dat", "a");
    support::create_empty("b.dat");
    EXPECT_EQ(test_support::read_file(dir_ + "/b.dat"), "");
    int16_t a = support::dos_open("a.dat", support::kOpenRead);
    int16_t b = support::dos_create("b.dat");
    // Both handles must lie in the range whose names are recorded, otherwise the lookups below
    // would return the last used name instead.
    ASSERT_GE(a, 2);
    ASSERT_LE(b, 10);
    // Changes the last used name without opening anything, so the next two checks can pass only if
    // the names are kept per handle.
    support::dos_exists("other.dat");
    EXPECT_EQ(support::handle_name(a), "a.dat");
    EXPECT_EQ(support::handle_name(b), "b.dat");
    EXPECT_EQ(support::handle_name(200), "other.dat");  // not recorded: the last name
    support::dos_close(a);
    support::dos_close(b);
    EXPECT_EQ(support::handle_name(a), "a.dat");  // closing keeps the name
}

// ---- Reads, writes, seeks, locks ----

TEST_F(FileAccessTest, ReadsAreRetriedOnlyWhenAccessIsDenied) {
    test_support::write_file(dir_ + "/r.dat", "0123456789");
    int16_t handle = support::dos_open("r.dat", support::kOpenRead);
    char buffer[16] = {};

    // Two refusals, then the third attempt reads. A refused read does not move the position, so
    // the bytes still start at "0123".
    platform::inject_fault(platform::FileCall::read, 1, EACCES, 2);
    EXPECT_EQ(support::dos_read(handle, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(diag_lines.size(), 2u);
    EXPECT_EQ(diag_lines[0], " DOS error [ACCESS DENIED] on file [r.dat] during [READ]");

    diag_lines.clear();
    // The fault lasts forever, yet there is only one line: an error other than a refused access is
    // reported and given up at once.
    platform::inject_fault(platform::FileCall::read, 1, EIO, platform::kFaultForever);
    EXPECT_EQ(support::dos_read(handle, buffer, 4), -1);
    ASSERT_EQ(diag_lines.size(), 1u);
    EXPECT_EQ(diag_lines[0], " DOS error [31] on file [r.dat] during [READ]");

    platform::clear_faults();
    // Four of the ten bytes were read before, so six are left. Reaching the end is not an error:
    // the next read returns 0, not -1.
    EXPECT_EQ(support::dos_read(handle, buffer, 16), 6);  // fewer at the end
    EXPECT_EQ(support::dos_read(handle, buffer, 16), 0);
    support::dos_close(handle);
}

// The largest count RETRY_COUNT may give is still a number of attempts: the
// refusal after the last one ends the retries.
TEST_F(FileAccessTest, TheLargestRetryCountEndsItsRetries) {
    test_support::write_file(dir_ + "/held.dat", "0123456789");
    support::set_retry_count(INT16_MAX);
    // One refusal more than there may be attempts. A loop that went one too far would be refused
    // again and show up as 32768 calls; a 16-bit counter that wrapped would go further still.
    platform::inject_fault(platform::FileCall::open, 1, EACCES, INT16_MAX + 1);
    EXPECT_EQ(support::dos_open("held.dat", support::kOpenRead), -1);
    // The elapsed time is not checked here: 32767 pauses of 3 seconds come to about 27 hours, more
    // than elapsed_ms can measure.
    EXPECT_EQ(platform::file_call_count(platform::FileCall::open), INT16_MAX);

    platform::clear_faults();
    int16_t handle = support::dos_open("held.dat", support::kOpenRead);
    ASSERT_GE(handle, 0);
    char buffer[4] = {};
    // The retry count set above still holds, so the read loop is measured against the same limit
    // as the open loop.
    platform::inject_fault(platform::FileCall::read, 1, EACCES, INT16_MAX + 1);
    EXPECT_EQ(support::dos_read(handle, buffer, 4), -1);
    EXPECT_EQ(platform::file_call_count(platform::FileCall::read), INT16_MAX);
    support::dos_close(handle);
}

TEST_F(FileAccessTest, WritesSetShortWrite) {
    int16_t handle = support::dos_create("w.dat");
    support::dos_write(handle, "abc", 3);
    // The flag describes the latest write only: it is false after a full write, true after the
    // refused one and false again after the next.
    EXPECT_FALSE(support::short_write());
    platform::inject_fault(platform::FileCall::write, 1, ENOSPC);
    support::dos_write(handle, "def", 3);
    EXPECT_TRUE(support::short_write());
    ASSERT_EQ(diag_lines.size(), 1u);
    EXPECT_EQ(diag_lines[0], " DOS error [39] on file [w.dat] during [WRITE]");
    // Nothing was asked for and nothing written, so this counts as complete and clears the flag
    // left by the refused write.
    support::dos_write(handle, "", 0);
    EXPECT_FALSE(support::short_write());
    support::dos_close(handle);
    // None of the refused "def" reached the file, and the empty write added nothing.
    EXPECT_EQ(test_support::read_file(dir_ + "/w.dat"), "abc");
}

TEST_F(FileAccessTest, SeeksSetThePosition) {
    test_support::write_file(dir_ + "/s.dat", std::string(300, 's'));
    int16_t handle = support::dos_open("s.dat", support::kOpenRead);
    support::dos_seek(handle, 0, support::kSeekEnd);
    EXPECT_EQ(support::dos_position(), 300);
    // Record 3 of 50 bytes starts at 3 x 50 = 150, as records are counted from 0.
    support::dos_seek_record(handle, 3, 50, support::kSeekStart);
    EXPECT_EQ(support::dos_position(), 150);
    support::dos_seek(handle, 10, support::kSeekCurrent);
    EXPECT_EQ(support::dos_position(), 160);
    EXPECT_TRUE(diag_lines.empty());
    // Would lead to 160 - 500 = -340. A target before the start of the file is refused with DOS
    // error 1 and reported.
    support::dos_seek(handle, -500, support::kSeekCurrent);
    ASSERT_EQ(diag_lines.size(), 1u);
    EXPECT_EQ(diag_lines[0], " DOS error [1] on file [s.dat] during [LSEEK]");
    support::dos_close(handle);
}

TEST_F(FileAccessTest, LocksHeldByAnotherHandleAreRefusedSilently) {
    test_support::write_file(dir_ + "/users", std::string(800, 'u'));
    int16_t mine = support::dos_open("users", support::kOpenReadWrite);
    int16_t theirs = support::dos_open("users", support::kOpenReadWrite);
    // Two handles of one process compete like two nodes do, so the test needs no second process.
    EXPECT_TRUE(support::dos_lock(mine, 400, 400));
    // A single byte inside the held range 400 to 799 is enough for a refusal. Being refused is the
    // normal answer to a busy record and leaves no diagnostic.
    EXPECT_FALSE(support::dos_lock(theirs, 400, 1));
    EXPECT_TRUE(diag_lines.empty());
    support::dos_unlock(mine, 400, 400);
    EXPECT_TRUE(support::dos_lock(theirs, 400, 1));
    support::dos_unlock(theirs, 400, 1);
    EXPECT_FALSE(support::dos_lock(-1, 0, 1));  // a bad handle is reported
    ASSERT_EQ(diag_lines.size(), 1u);
    // Only the first 15 characters are compared, up to the blank after the bracket; the file name
    // that follows is of no interest for a bad handle.
    EXPECT_EQ(diag_lines[0].substr(0, 15), " DOS error [6] ");
    support::dos_close(mine);
    support::dos_close(theirs);
}

// ---- Text device ----

// The lock of a shared list that another node holds: waited for in steps,
// each step the lock wait's, which may end the wait for a caller who must go.
int lock_steps = 0;
// Held by the test in place of another node, and global so that the plain function used as the
// wait step can release it.
platform::FileLock other_node;
// Returning false ends the wait at once, as for a caller who has hung up.
bool caller_goes(uint32_t) {
    ++lock_steps;
    return false;
}
// Puts wait in as the lock wait's step, the other hooks as installed.
void use_lock_wait(bool (*wait)(uint32_t)) {
    // Works on a copy of the installed hooks, so only lock_wait changes; a null pointer takes the
    // step out again.
    support::SupportHooks hooks = support::support_hooks();
    hooks.lock_wait = wait;
    support::set_support_hooks(hooks);
}
// Releases the lock in the middle of the wait and returns true to let it go on, so the next
// attempt gets the lock after exactly one step.
bool other_node_finishes(uint32_t) {
    ++lock_steps;
    platform::release_file_lock(other_node);
    return true;
}

TEST_F(FileAccessTest, SharedLockHeldElsewhereIsWaitedForInSteps) {
    other_node = platform::lock_file_exclusive("oneliners.lck");
    ASSERT_GE(other_node.fd, 0);
    // The platform call answers 33 straight away while the lock is held; the waiting is done one
    // layer up, in lock_shared_file.
    EXPECT_EQ(platform::lock_file_exclusive("oneliners.lck").dos_error, 33) << "the platform never waits";

    lock_steps = 0;
    use_lock_wait(other_node_finishes);
    // The first attempt is refused, the step frees the lock, and the second attempt takes it. That
    // accounts for the single step counted below.
    support::SharedLock taken = support::lock_shared_file("oneliners.lck");
    EXPECT_GE(taken.lock.fd, 0);
    EXPECT_FALSE(taken.caller_left);
    EXPECT_EQ(lock_steps, 1);
    EXPECT_TRUE(diag_lines.empty()) << "a node that finishes soon costs no diagnostic";

    // The lock just won now plays the other node's part, so the file is held again for the second
    // half.
    other_node = taken.lock;
    lock_steps = 0;
    use_lock_wait(caller_goes);
    support::SharedLock left = support::lock_shared_file("oneliners.lck");
    // When the caller leaves, no lock is held, the refusal 33 is kept as the error, and
    // caller_left tells this apart from other failures.
    EXPECT_EQ(left.lock.fd, -1);
    EXPECT_EQ(left.lock.dos_error, 33);
    EXPECT_TRUE(left.caller_left);
    EXPECT_EQ(lock_steps, 1);
    EXPECT_TRUE(diag_lines.empty());
    platform::release_file_lock(other_node);
    use_lock_wait(nullptr);
}

TEST_F(FileAccessTest, WorkFilesThatAreNotRegularFilesAreRefusedAtOnce) {
    // An ordinary open of a pipe for reading blocks until a writer comes, which would hang the
    // node. The calls below have to come back at once, with error 5 where one is given.
    ASSERT_EQ(mkfifo("oneliners.dat", 0644), 0);
    ASSERT_EQ(mkfifo("oneliners.lck", 0644), 0);
    EXPECT_EQ(platform::read_whole_file("oneliners.dat").dos_error, 5);
    EXPECT_EQ(support::lock_shared_file("oneliners.lck").lock.dos_error, 5);
    EXPECT_EQ(support::dos_open("oneliners.dat", support::kOpenRead), -1);
    // The rule is about regular files and not only pipes: a device is refused with the same error.
    EXPECT_EQ(platform::read_whole_file("/dev/null").dos_error, 5);
}

TEST_F(FileAccessTest, AppendingReplacesATrailingCtrlZ) {
    struct Case {
        std::string before;
        std::string after;
    };
    const std::string block(128, 'b');
    // The search for the mark covers only the last block, and the file is cut at the first mark
    // found there. In the fourth row the marks stand at 130 and 131, so the text ends at 130. In
    // the last row the mark at 128 of 258 bytes is too far from the end and is kept.
    const Case cases[] = {
        {"", "NEW\r\n"},
        {"abc\x1a", "abcNEW\r\n"},
        {"abc\r\n", "abc\r\nNEW\r\n"},
        {block + "xy\x1a\x1a", block + "xyNEW\r\n"},        // mark in the last block
        {std::string(127, 'c') + "\x1a", std::string(127, 'c') + "NEW\r\n"},
        {block + "\x1a" + block + "z", block + "\x1a" + block + "zNEW\r\n"},  // earlier mark stays
    };
    for (const Case& c : cases) {
        test_support::write_file(dir_ + "/log.txt", c.before);
        support::TextFile log;
        support::assign_text(log, "LOG.TXT");
        ASSERT_EQ(support::text_append(log), 0);
        support::text_write_line(log, "NEW");
        support::text_close(log);
        // The size names the failing row, since the contents are mostly long runs of one letter.
        EXPECT_EQ(test_support::read_file(dir_ + "/log.txt"), c.after) << c.before.size();
    }

    support::TextFile fresh;
    support::assign_text(fresh, "created.txt");
    // A missing file is created, and text_write adds no line end, so "first" is all it holds.
    ASSERT_EQ(support::text_append(fresh), 0);
    support::text_write(fresh, "first");
    support::text_close(fresh);
    EXPECT_EQ(test_support::read_file(dir_ + "/created.txt"), "first");
}

// Nodes of the board append to the same logs ($door.err in the shared door
// directory): two that opened a log at the same moment keep each other's
// lines, and one that looked for a missing log just before another node made
// it does not empty it.
TEST_F(FileAccessTest, AppendersThatOpenedTogetherKeepEachOthersLines) {
    test_support::write_file(dir_ + "/log.txt", "old\r\n");
    support::TextFile first;
    support::TextFile second;
    support::assign_text(first, "LOG.TXT");
    support::assign_text(second, "LOG.TXT");
    ASSERT_EQ(support::text_append(first), 0);
    // Both are open before either writes. If each kept the end it saw on opening, offset 5, "node
    // 2" would overwrite "node 1"; each block has to go to the end as it is when written.
    ASSERT_EQ(support::text_append(second), 0);
    support::text_write_line(first, "node 1");
    support::text_close(first);
    support::text_write_line(second, "node 2");
    support::text_close(second);
    EXPECT_EQ(test_support::read_file(dir_ + "/log.txt"), "old\r\nnode 1\r\nnode 2\r\n");

    // The look finds no log (as it was before the other node's report came).
    test_support::write_file(dir_ + "/made.txt", "other node\r\n");
    platform::clear_faults();
    ASSERT_TRUE(support::dos_exists("made.txt"));
    // Counts the stat calls that one look for the file takes, so that the fault below covers
    // exactly one look and the test does not depend on how the look is done.
    const int looks = platform::file_call_count(platform::FileCall::stat);
    // The look inside text_append now reports no file although it exists. The append goes on to
    // the step that creates it, which must leave the other node's text in place.
    platform::inject_fault(platform::FileCall::stat, 1, ENOENT, looks);
    support::TextFile late;
    support::assign_text(late, "made.txt");
    ASSERT_EQ(support::text_append(late), 0);
    platform::clear_faults();
    support::text_write_line(late, "this node");
    support::text_close(late);
    EXPECT_EQ(test_support::read_file(dir_ + "/made.txt"), "other node\r\nthis node\r\n");
}

// A log the door makes (the caller log, $door.err) belongs to the board's
// directory, not to whoever appended first: after a sysop's run as root the
// nodes can still append to it. A log that is there keeps its owner.
TEST_F(FileAccessTest, ALogTheDoorMakesTakesItsDirectorysOwnerAndGroup) {
    const std::optional<test_support::Owner> other = test_support::another_owner();
    // Changing the owner needs root or membership in a second group; without either, the test has
    // nothing to compare.
    if (!other) GTEST_SKIP() << "needs root or a second group";
    const uid_t owner = other->user;
    const gid_t group = other->group;
    ASSERT_EQ(chown(dir_.c_str(), owner, group), 0);
    // Written after the chown but by the test's own process, so it belongs to the current user and
    // group and not to the directory's owner.
    test_support::write_file(dir_ + "/kept.txt", "old\r\n");
    for (const char* name : {"made.txt", "kept.txt"}) {
        support::TextFile log;
        support::assign_text(log, name);
        ASSERT_EQ(support::text_append(log), 0) << name;
        support::text_write_line(log, "entry");
        support::text_close(log);
    }
    struct stat made {};
    struct stat kept {};
    ASSERT_EQ(stat((dir_ + "/made.txt").c_str(), &made), 0);
    ASSERT_EQ(stat((dir_ + "/kept.txt").c_str(), &kept), 0);
    EXPECT_EQ(made.st_gid, group);
    EXPECT_EQ(made.st_uid, owner);
    // Appending must not hand over a file that was there before; only a file made by the append
    // takes the directory's owner.
    EXPECT_EQ(kept.st_uid, geteuid());
    EXPECT_EQ(kept.st_gid, getegid());
    EXPECT_EQ(test_support::read_file(dir_ + "/made.txt"), "entry\r\n");
    EXPECT_EQ(test_support::read_file(dir_ + "/kept.txt"), "old\r\nentry\r\n");
}

TEST_F(FileAccessTest, TextWritesAreBufferedAndWrittenOut) {
    support::TextFile out;
    support::assign_text(out, "out.txt");
    ASSERT_EQ(support::text_create(out), 0);
    // With CR LF this is 302 bytes. Two buffers of 128 go out as soon as they are full, and 46
    // bytes, 44 letters and the line end, wait in memory until the flush.
    std::string long_line(300, 'L');
    support::text_write_line(out, long_line);
    EXPECT_EQ(test_support::read_file(dir_ + "/out.txt"), long_line.substr(0, 256));  // two full buffers so far
    support::text_write(out, "tail");
    support::text_flush(out);
    EXPECT_EQ(test_support::read_file(dir_ + "/out.txt"), long_line + "\r\ntail");
    support::text_close(out);
    // The handle of -1 marks the file as closed, and later writes are dropped because of it.
    EXPECT_EQ(out.handle, -1);
    support::text_write(out, "x");  // closed: ignored
    EXPECT_EQ(test_support::read_file(dir_ + "/out.txt"), long_line + "\r\ntail");
}

TEST_F(FileAccessTest, TextOpenResults) {
    support::TextFile file;
    support::assign_text(file, "absent.txt");
    // The result is the DOS error number itself, and as with dos_open a missing file leaves no
    // diagnostic.
    EXPECT_EQ(support::text_open_read(file), 2);
    EXPECT_TRUE(diag_lines.empty());
    support::assign_text(file, "nodir\\absent.txt");
    // A missing directory yields 65535, which is -1 in 16 bits, instead of an error number.
    EXPECT_EQ(support::text_open_read(file), 65535);
    EXPECT_EQ(support::text_append(file), 65535);
    EXPECT_EQ(diag_lines.size(), 2u);
    // The append finds no file and goes on to create one, so its diagnostic names CREAT and not
    // OPEN.
    EXPECT_EQ(diag_lines[1], " DOS error [DIR NOT FOUND] on file [nodir\\absent.txt] during [CREAT]");
}

TEST_F(FileAccessTest, FastLineReader) {
    std::string long_line;
    for (int i = 0; i < 300; ++i) long_line.push_back(static_cast<char>('A' + i % 26));
    // "last\x1a" and "after" are separate literals on purpose: written as one, the a and f that
    // follow would be taken as further hex digits of the escape.
    test_support::write_file(dir_ + "/lines.txt", long_line + "\r\n" + "one\r\n" + "\r\n" + "a\rb\x01\n" + "last\x1a" + "after");

    support::TextFile file;
    support::assign_text(file, "lines.txt");
    ASSERT_EQ(support::text_open_read(file), 0);
    // A size of 256 holds 255 characters. The 256th of the long line is lost, and the next read
    // goes on at index 256. CR is dropped wherever it stands, other control characters stay, and
    // Ctrl-Z ends a line without ending the file. Past the real end each read gives a lone Ctrl-Z.
    const std::string expected[] = {
        long_line.substr(0, 255), long_line.substr(256), "one", "", "ab\x01", "last", "after", "\x1a", "\x1a",
    };
    Text line;
    for (const std::string& want : expected) {
        support::read_line_fast(file, line, 256);
        EXPECT_EQ(line, want);
    }
    support::text_close(file);

    test_support::write_file(dir_ + "/short.txt", "abcdef\nxy\n");
    support::assign_text(file, "short.txt");
    ASSERT_EQ(support::text_open_read(file), 0);
    // Size 4 leaves room for three characters. The one that no longer fits is used up, so the next
    // read starts at 'e'.
    support::read_line_fast(file, line, 4);
    EXPECT_EQ(line, "abc");  // 'd' is dropped
    support::read_line_fast(file, line, 4);
    EXPECT_EQ(line, "ef");
    support::read_line_fast(file, line, 4);
    EXPECT_EQ(line, "xy");
    EXPECT_TRUE(support::at_end(file));
    support::text_close(file);
}

TEST_F(FileAccessTest, AttachedBufferLinesAndCharacters) {
    std::string content;
    // The lines come to 20890 bytes, more than twice the attached buffer, so reading them crosses
    // several refills, and a line split between two fills must come out whole.
    for (int i = 0; i < 2000; ++i) content += "line " + std::to_string(i) + "\r\n";  // > 8704 bytes
    content += "x,y\x1a";
    test_support::write_file(dir_ + "/pcboard.dat", content);

    support::TextFile file;
    support::assign_text(file, "PCBOARD.DAT");
    ASSERT_EQ(support::text_open_read(file), 0);
    uint8_t* buffer = support::dos_getmem(8704);
    // The buffer stays the test's own: the file only uses it until it is closed, and the test
    // frees it afterwards.
    support::text_attach_buffer(file, buffer, 8704);
    Text line;
    for (int i = 0; i < 2000; ++i) {
        ASSERT_FALSE(support::at_end(file));
        support::read_line_fast(file, line, 256);
        ASSERT_EQ(line, "line " + std::to_string(i));
    }
    // Character reads continue exactly where the line reads stopped, as both take from the same
    // buffer.
    EXPECT_EQ(support::text_read_char(file), 'x');
    EXPECT_EQ(support::text_read_char(file), ',');
    EXPECT_FALSE(support::at_end(file));
    EXPECT_EQ(support::text_read_char(file), 'y');
    // The end is reported before the Ctrl-Z, yet it can still be read as 26. Only after it does a
    // read give -1.
    EXPECT_TRUE(support::at_end(file));  // the next one is Ctrl-Z
    EXPECT_EQ(support::text_read_char(file), 26);
    EXPECT_EQ(support::text_read_char(file), -1);
    EXPECT_TRUE(support::at_end(file));
    // Closing drops the file's pointer to the buffer, so it has to come before dos_freemem; the
    // other way round the file would point to released memory.
    support::text_close(file);
    EXPECT_EQ(file.attached, nullptr);
    support::dos_freemem(buffer);
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(FileAccessTest, FailedRefillHandsOutNothing) {
    test_support::write_file(dir_ + "/r.txt", "data");
    support::TextFile file;
    support::assign_text(file, "r.txt");
    ASSERT_EQ(support::text_open_read(file), 0);
    support::set_retry_count(2);
    // As many refusals as attempts, so the refill fails completely: two lines and -1.
    platform::inject_fault(platform::FileCall::read, 1, EACCES, 2);
    EXPECT_EQ(support::text_read_char(file), -1);
    EXPECT_EQ(diag_lines.size(), 2u);
    // The failure does not stick, and no byte was skipped: the first character is still 'd'.
    EXPECT_EQ(support::text_read_char(file), 'd');  // the next read works again
    support::text_close(file);
}

// ---- Guarded operations ----

// Whether the error log holds the failure line. Commas are left out of the
// comparison: how the number slots group their digits is the macro
// expansion's business, not this layer's.
bool logged(std::string log, std::string line) {
    // Both texts are copies, so the commas can be erased freely: "N=1,234" and "N=1234" compare as
    // equal.
    std::erase(log, ',');
    std::erase(line, ',');
    return log.find(line) != std::string::npos;
}

// Runs a guarded operation that must end the program: in a child process, so
// that the test program survives whatever the fatal path does, with
// end_program throwing so the code can be seen. Returns "$door.err".
template <typename Operation>
std::string expect_fatal_end(Operation operation) {
    // The child shares the working directory, so its "$door.err" can be read here afterwards.
    // Clock, faults and variables changed in the child stay as they were in the test itself.
    EXPECT_EXIT(
        {
            platform::end_program_throws(true);
            try {
                operation();
            } catch (const platform::ProgramEnd& end) {
                // Leaves without running destructors or exit handlers, which belong to the
                // parent's test run. An operation that returns normally ends with 0 instead and
                // fails the comparison with 99.
                std::_Exit(end.code);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(99), "");
    return test_support::read_file("$door.err");
}

class FileAccessRecordTest : public FileAccessTest {
protected:
    void SetUp() override {
        // Must come first, as it creates the directory that dir_ names.
        FileAccessTest::SetUp();
        test_support::write_file(dir_ + "/rec.dat", "AAAAAAAAAABBBBBBBBBBCCCCCCCCCC");  // 3 records of 10
    }
};

TEST_F(FileAccessRecordTest, RecordsWithinTheFile) {
    char record[10];
    support::read_record("REC.DAT  ", 1, record, 10);
    EXPECT_EQ(std::string(record, 10), "BBBBBBBBBB");
    support::write_record("rec.dat", 1, "bbbbbbbbbb", 10);
    // The file holds records 0 to 2, so number 3 starts exactly at the end, 30, and is allowed:
    // this is how a file grows by one record.
    support::write_record("rec.dat", 3, "DDDDDDDDDD", 10);  // appends a fourth
    EXPECT_EQ(test_support::read_file(dir_ + "/rec.dat"), "AAAAAAAAAAbbbbbbbbbbCCCCCCCCCCDDDDDDDDDD");
    support::read_record("rec.dat", 3, record, 10);
    EXPECT_EQ(std::string(record, 10), "DDDDDDDDDD");
    EXPECT_TRUE(diag_lines.empty());
}

// These need the fatal report (app/fatal_report.cpp) to write "$door.err".
TEST_F(FileAccessRecordTest, ReadBeyondTheEnd) {
    char record[10];
    // Record 4 would start at 40, behind the end at 30. It is refused by the range check, with EOF
    // given in records: 30 / 10 = 3.
    std::string log = expect_fatal_end([&] { support::read_record("rec.dat", 4, record, 10); });
    EXPECT_TRUE(logged(log, " Error: ATTEMPTED READ BEYOND EOF, FN=rec.dat N=4 EOF=3")) << log;
}

TEST_F(FileAccessRecordTest, ReadOfTheRecordAtTheEndIsShort) {
    char record[10];
    // Number 3 equals the record count and passes the range check, so the read itself comes up
    // empty: 10 bytes wanted, 0 read, at position 3 x 10 = 30.
    std::string log = expect_fatal_end([&] { support::read_record("rec.dat", 3, record, 10); });
    EXPECT_TRUE(logged(log, " Error: READ FAILURE, FN=rec.dat B=10 N=0 P=30")) << log;
}

TEST_F(FileAccessRecordTest, WriteBeyondTheEnd) {
    std::string log = expect_fatal_end([&] { support::write_record("rec.dat", 4, "EEEEEEEEEE", 10); });
    EXPECT_TRUE(logged(log, " Error: ATTEMPTED WRITE BEYOND EOF, FN=rec.dat N=4 EOF=3")) << log;
    // The refused write neither lengthened the file nor left a gap in it.
    EXPECT_EQ(test_support::read_file(dir_ + "/rec.dat").size(), 30u);
}

TEST_F(FileAccessRecordTest, RefusedWriteIsFatal) {
    std::string log = expect_fatal_end([&] {
        int16_t handle = support::dos_open("rec.dat", support::kOpenReadWrite);
        // Injected inside the child, after the open, so it hits the guarded write and does not
        // touch the test process.
        platform::inject_fault(platform::FileCall::write, 1, ENOSPC);
        support::write_all(handle, "xxxxxxxxxx", 10);
    });
    // AX shows the failed write's -1 as an unsigned 16-bit number, CX the number of bytes wanted.
    EXPECT_TRUE(logged(log, " Error: WRITE FAILURE, FN=rec.dat AX=65535 CX=10")) << log;
}

TEST_F(FileAccessRecordTest, RefusedWriteKeepsItsResultWhileItsLineIsCaptured) {
    // While debugging the diagnostic goes to the capture file, whose buffer,
    // nearly full here, is flushed by a write of its own.
    std::string log = expect_fatal_end([&] {
        // Without the sink the diagnostic takes its usual way, which leads to the capture file
        // while debug_mode is set.
        support::set_diag_sink(nullptr);
        support::work_names.capture_file = dir_ + "/capture.out";
        support::run.debug_mode = support::capture_open();
        ASSERT_TRUE(support::run.debug_mode);
        // These 100 characters plus the diagnostic line of about 50 pass 128, so reporting the
        // refused write triggers a successful one. The fatal line must still show the result of
        // the first.
        support::capture_write(std::string(100, 'c'));
        int16_t handle = support::dos_open("rec.dat", support::kOpenReadWrite);
        platform::inject_fault(platform::FileCall::write, 1, ENOSPC);
        support::write_all(handle, "xxxxxxxxxx", 10);
    });
    EXPECT_TRUE(logged(log, " Error: WRITE FAILURE, FN=rec.dat AX=65535 CX=10")) << log;
    std::string captured = test_support::read_file(dir_ + "/capture.out");
    EXPECT_NE(captured.find("DOS error [39] on file [rec.dat] during [WRITE]"), std::string::npos);
}

// Writes to a capture file that refuses every write; the run-time failure
// number it ends with (0: none), or -1 when a later write fails again.
int failure_of_refused_capture(const std::string& name) {
    support::set_diag_sink(nullptr);
    support::work_names.capture_file = name;
    support::run.debug_mode = support::capture_open();
    // Set after the capture is open, so the opening succeeds and only the writes to it are
    // refused.
    platform::inject_fault(platform::FileCall::write, 1, EFBIG, platform::kFaultForever);
    int number = 0;
    try {
        // 300 characters are more than the buffer holds, so the write is tried here and not put
        // off until the close.
        support::capture_write(std::string(300, 'c'));
    } catch (const support::RunTimeFailure& failure) {
        number = failure.number;
    }
    // The fatal report that follows sends text through the capture too.
    try {
        // Neither this write nor the close may raise the failure again, even though the fault is
        // still active; otherwise the report of the first failure would be interrupted by a
        // second.
        support::capture_write(std::string(300, 'r'));
        support::capture_close();
    } catch (const support::RunTimeFailure&) {
        return -1;
    }
    return number;
}

TEST_F(FileAccessTest, CaptureThatCannotBeWrittenFailsOnce) {
    // The capture's own refusal is a diagnostic, and diagnostics go to the
    // capture while debugging: that line must not go into it again (each
    // refusal reported into the next, until the stack ran out), and the
    // failure is raised once.
    const std::string name = dir_ + "/capture.out";
    // Run in a child, so that endless recursion would end only the child and count as a failed
    // test. The child also keeps the capture and debug settings to itself.
    EXPECT_EXIT(std::_Exit(failure_of_refused_capture(name) == 101 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileAccessRecordTest, MissingRecordFileCannotBeOpened) {
    char record[10];
    std::string log = expect_fatal_end([&] { support::read_record("none.dat", 0, record, 10); });
    // The guarded read turns a missing file into a fatal end, where a plain dos_open would only
    // have returned -1.
    EXPECT_TRUE(logged(log, " Error: [9999] Can't open: none.dat")) << log;
}

// ---- Memory ----

TEST_F(FileAccessTest, MemoryBlocks) {
    // Sizes are rounded up to paragraphs of 16 bytes: 20 becomes 32, all of it zeroed and counted
    // as in use.
    uint8_t* block = support::dos_getmem(20);
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(block[i], 0);  // whole paragraphs
    EXPECT_EQ(platform::memory_in_use(), 32u);
    support::dos_freemem(block);
    // The caller's pointer is set to null by the release, which makes the second dos_freemem
    // harmless.
    EXPECT_EQ(block, nullptr);
    support::dos_freemem(block);  // none: nothing happens

    platform::set_memory_limit(100);
    EXPECT_EQ(support::dos_maxavail(), 100);
    try {
        // 8704 bytes do not fit into the 100 that are left. The call does not return null; it
        // reports and ends the program, so callers need no check of their own.
        support::dos_getmem(8704);
        ADD_FAILURE() << "dos_getmem returned";
    } catch (const platform::ProgramEnd& end) {
        EXPECT_EQ(end.code, 99);
    }
    // The size wanted and the largest free block are on lines of their own; the line before them
    // is counted but its text is not compared.
    ASSERT_EQ(diag_lines.size(), 3u);
    EXPECT_EQ(diag_lines[1], "dos_getmem: Can't allocate 8704 bytes.");
    EXPECT_EQ(diag_lines[2], "Largest available block is 100 bytes.");
}

}  // namespace
