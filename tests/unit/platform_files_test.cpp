// Platform layer: DOS names, the system-call wrapper and its faults, whole-file
// rewrites, clock, environment, process end, signals, memory.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "test_support.h"

#include "platform/clock.h"
#include "platform/dos_names.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/system_calls.h"
#include "tests/support/file_faults.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory under /tmp and makes it the current one, so the short names in
// the tests resolve there. The current directory, the DRIVE_ variables, the injected faults and
// the memory limit belong to the whole process, so what a test changes here has to be undone
// before the next one starts.
class PlatformFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the move below, since TearDown needs the place to go back to.
        start_dir_ = platform::current_dir();
        // mkdtemp writes the chosen name over the six X's in place, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/tavlorin-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_TRUE(platform::change_dir(dir_));
        platform::clear_faults();
        // A DRIVE_ variable from the shell that starts the tests would otherwise decide where C:
        // and D: lead. The name test counts on D: having no directory.
        unsetenv("DRIVE_C");
        unsetenv("DRIVE_D");
    }
    // gtest calls this after a failed ASSERT as well, so a test that stops halfway still hands on
    // no fault, limit or drive to the next.
    void TearDown() override {
        platform::clear_faults();
        platform::set_memory_limit(0);
        unsetenv("DRIVE_C");
        // Leaves the directory before it is deleted; the other way round the process would stand
        // in a directory that no longer exists.
        platform::change_dir(start_dir_);
        fs::remove_all(dir_);
    }
    std::string start_dir_;
    // An absolute path without a trailing slash; the tests append "/name" to it.
    std::string dir_;
};

// ---- Names ----

TEST_F(PlatformFilesTest, DosNamesMapToHostPaths) {
    // The case is mixed on purpose, so that C:\PCB\MAIN\USERS matches no entry below PCB as typed:
    // Main and users each have to be found by a comparison that ignores case.
    fs::create_directories(dir_ + "/c/PCB/Main");
    fs::create_directories(dir_ + "/Work");
    test_support::write_file(dir_ + "/c/PCB/Main/users", "u");
    test_support::write_file(dir_ + "/c/PCB/Main/Callers.Log", "l");
    test_support::write_file(dir_ + "/Work/Note.txt", "n");
    // Two files whose names differ in case alone, which needs a file system that tells case apart.
    // They serve the "both.txt" and "Both.Txt" rows.
    test_support::write_file(dir_ + "/both.txt", "lower");
    test_support::write_file(dir_ + "/BOTH.TXT", "upper");
    setenv("DRIVE_C", (dir_ + "/c").c_str(), 1);
    // Gives an absolute path with backslashes and no drive letter, which has to lead to the same
    // place as the host path it was made from.
    std::string backslashed = dir_;
    for (char& ch : backslashed) {
        if (ch == '/') ch = '\\';
    }

    // One name to resolve, with the host path or the DOS error it must give.
    struct Case {
        std::string dos_name;
        std::string host_path;  // empty: expect the error
        uint16_t dos_error;
    };
    // A last part that matches nothing keeps its typed spelling and is no error, so that a file
    // can be created under it: NEWFILE.DAT comes back as written. A missing directory on the way
    // gives 3. The row with "junk" passes its length, 13 characters, a NUL and 4 more, because the
    // string would otherwise end at the NUL before the resolver saw it. For "Both.Txt" neither
    // file is exact, and BOTH.TXT wins since 'O' sorts before 'o'.
    const Case cases[] = {
        {"C:\\PCB\\MAIN\\USERS", dir_ + "/c/PCB/Main/users", 0},
        {"c:\\pcb\\main\\users", dir_ + "/c/PCB/Main/users", 0},
        {"C:/PCB/MAIN/CALLERS.LOG", dir_ + "/c/PCB/Main/Callers.Log", 0},
        {"C:\\PCB\\MAIN\\NEWFILE.DAT", dir_ + "/c/PCB/Main/NEWFILE.DAT", 0},
        {"C:\\PCB\\NOPE\\USERS", "", 3},
        {"C:\\PCB\\MAIN\\USERS\\X", "", 3},  // a file on the way is no directory
        {"D:\\PCB\\USERS", "", 3},             // no DRIVE_D
        {"WORK\\NOTE.TXT", "Work/Note.txt", 0},
        {"work\\new.txt", "Work/new.txt", 0},
        {backslashed + "\\WORK\\NOTE.TXT", dir_ + "/Work/Note.txt", 0},
        {std::string("WORK\\NOTE.TXT\0junk", 18), "Work/Note.txt", 0},
        {"both.txt", "both.txt", 0},  // the exact name wins over a case variant
        {"Both.Txt", "BOTH.TXT", 0},  // else the first match in byte order
        // ".." climbs, but never above the directory the drive maps.
        {"C:\\PCB\\MAIN\\..\\MAIN\\USERS", dir_ + "/c/PCB/Main/users", 0},
        {"C:\\..\\..\\PCB\\.\\MAIN\\USERS", dir_ + "/c/PCB/Main/users", 0},
        {"C:\\PCB\\..\\..\\..\\both.txt", dir_ + "/c/both.txt", 0},
        {"C:\\..", dir_ + "/c", 0},
        {"WORK\\..\\both.txt", "both.txt", 0},
    };
    for (const Case& c : cases) {
        platform::HostPath host = platform::resolve_dos_name(c.dos_name);
        EXPECT_EQ(host.dos_error, c.dos_error) << c.dos_name;
        // The path is compared on success alone; the error rows promise nothing about it.
        if (c.dos_error == 0) {
            EXPECT_EQ(host.path, c.host_path) << c.dos_name;
        }
    }
}

// A Linux path as a BBS passes it, with ".." after a linked directory: the
// file the system finds there, not the one a climb by the name's text finds.
TEST_F(PlatformFilesTest, LinuxPathClimbsFromWhereALinkLeads) {
    fs::create_directories(dir_ + "/real/ctrl");
    fs::create_directories(dir_ + "/real/node1");
    fs::create_directories(dir_ + "/bbs/node1");
    fs::create_directory_symlink(dir_ + "/real/ctrl", dir_ + "/bbs/ctrl");
    test_support::write_file(dir_ + "/real/node1/door32.sys", "the one");
    test_support::write_file(dir_ + "/bbs/node1/door32.sys", "a namesake");
    // bbs/ctrl leads to real/ctrl, whose parent is real, so the right file is
    // real/node1/door32.sys. Striking "ctrl/.." out of the text would give bbs/node1/door32.sys,
    // and the contents tell the two apart.
    EXPECT_EQ(platform::read_whole_file(dir_ + "/bbs/ctrl/../node1/door32.sys").bytes, "the one");
}

// Creating REPORT.TXT where Report.TXT stands must open and empty that file, as DOS would, and not
// put a second one beside it.
TEST_F(PlatformFilesTest, CreateUsesAnExistingCaseVariant) {
    test_support::write_file(dir_ + "/Report.TXT", "old");
    platform::FileResult made = platform::file_open("REPORT.TXT", platform::OpenMode::read_write,
                                                    {.create = true, .truncate = true});
    ASSERT_EQ(made.dos_error, 0);
    ASSERT_EQ(platform::file_write(static_cast<int>(made.value), "new", 3).value, 3);
    // Closed before the contents are read back by name.
    platform::file_close(static_cast<int>(made.value));
    EXPECT_EQ(test_support::read_file(dir_ + "/Report.TXT"), "new");
    // On a file system that ignores case, REPORT.TXT exists as another name of the same file. The
    // equivalence check lets that pass, and the test fails only for a second, separate file.
    EXPECT_FALSE(fs::exists(dir_ + "/REPORT.TXT") && !fs::equivalent(dir_ + "/REPORT.TXT", dir_ + "/Report.TXT"));

    // With no variant in the directory the new file takes the spelling it was asked for.
    made = platform::file_open("Fresh.Dat", platform::OpenMode::write, {.create = true});
    ASSERT_EQ(made.dos_error, 0);
    platform::file_close(static_cast<int>(made.value));
    EXPECT_TRUE(fs::exists(dir_ + "/Fresh.Dat"));
}

TEST(DosErrorMapping, ErrnoTable) {
    // The same errno can need two answers, depending on whether the failing call was a lock.
    // EACCES is 5 (access denied) in general but 33 (lock violation) for a lock, since fcntl may
    // report a range held by another with either EACCES or EAGAIN. ENOLCK differs too, 36 against
    // 1; the other rows agree in both columns.
    struct Row {
        int error_number;
        uint16_t general;
        uint16_t lock;
    };
    const Row rows[] = {
        {ENOENT, 2, 2},   {ENOTDIR, 3, 3},  {EACCES, 5, 33}, {EPERM, 5, 5},   {EROFS, 5, 5},
        {EMFILE, 4, 4},   {EBADF, 6, 6},    {EAGAIN, 33, 33}, {ENOSPC, 39, 39}, {EDQUOT, 39, 39},
        {EIO, 31, 31},    {ENOLCK, 36, 1},  {EINVAL, 1, 1},   {EXDEV, 17, 17}, {ENOTCONN, 31, 31},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(platform::dos_error_from_errno(row.error_number), row.general) << row.error_number;
        EXPECT_EQ(platform::dos_lock_error_from_errno(row.error_number), row.lock) << row.error_number;
    }
}

// ---- System-call wrapper ----

TEST_F(PlatformFilesTest, OpenReportsDosErrors) {
    fs::create_directories(dir_ + "/sub");
    // The two missing names differ in where the search stops: the last part absent gives 2, a
    // directory on the way absent gives 3.
    EXPECT_EQ(platform::file_open("missing.dat", platform::OpenMode::read).dos_error, 2);
    EXPECT_EQ(platform::file_open("nodir\\missing.dat", platform::OpenMode::read).dos_error, 3);
    EXPECT_EQ(platform::file_open("sub", platform::OpenMode::read).dos_error, 5);  // a directory
    // A directory counts as existing although it cannot be opened as a file, and its name is
    // matched without regard to case.
    EXPECT_TRUE(platform::file_exists("SUB"));
    EXPECT_FALSE(platform::file_exists("nodir\\x"));
}

TEST_F(PlatformFilesTest, ReadWriteSeekSize) {
    platform::FileResult made =
        platform::file_open("data.bin", platform::OpenMode::read_write, {.create = true});
    ASSERT_EQ(made.dos_error, 0);
    int fd = static_cast<int>(made.value);
    EXPECT_EQ(platform::file_write(fd, "0123456789", 10).value, 10);
    EXPECT_EQ(platform::file_size(fd).value, 10);
    // Four bytes back from the end of ten is offset 6, so the read below starts at the '6'.
    EXPECT_EQ(platform::file_seek(fd, -4, SEEK_END).value, 6);
    char got[8] = {};
    // Asks for 8 bytes where 4 are left. A short read at the end of the file is a success that
    // says how much came, not an error.
    platform::FileResult read = platform::file_read(fd, got, sizeof got);
    EXPECT_EQ(read.dos_error, 0);
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(read.value)), "6789");
    EXPECT_EQ(platform::file_fsync(fd).dos_error, 0);
    EXPECT_EQ(platform::file_close(fd).dos_error, 0);
    // The descriptor number is no longer open, so the system answers EBADF, which maps to 6.
    EXPECT_EQ(platform::file_read(fd, got, 1).dos_error, 6);  // closed handle

    // The old name is found through its case variant data.bin, while the new name is free and is
    // used as typed.
    EXPECT_EQ(platform::file_rename("DATA.BIN", "moved.bin").dos_error, 0);
    EXPECT_EQ(test_support::read_file(dir_ + "/moved.bin"), "0123456789");
    EXPECT_EQ(platform::file_unlink("MOVED.BIN").dos_error, 0);
    // The file went with the unlink before, so the same name now gives 2.
    EXPECT_EQ(platform::file_unlink("moved.bin").dos_error, 2);
}

// A test's own entry in the system-call table: a write that moves no byte
// (a disk that takes nothing, without an errno) is a full disk, not a loop.
TEST_F(PlatformFilesTest, AReplacedWriteThatMovesNothingIsADiskFull) {
    platform::FileResult made =
        platform::file_open("f.dat", platform::OpenMode::read_write, {.create = true});
    int fd = static_cast<int>(made.value);
    // The table serves the whole process, so a copy is kept and put back right after the one call
    // under test, ahead of the checks. Otherwise later writes, those of other tests included,
    // would go on moving nothing.
    const platform::SystemCalls saved = platform::system_calls();
    platform::SystemCalls stuck = saved;
    stuck.write = [](int, const void*, std::size_t) -> ssize_t { return 0; };
    platform::set_system_calls(stuck);
    platform::FileResult full = platform::file_write(fd, "ab", 2);
    platform::set_system_calls(saved);
    EXPECT_EQ(full.dos_error, platform::kDosDiskFull);
    EXPECT_EQ(full.value, 0);
    // The same handle works again once the real write is back: the failure leaves no mark on it.
    EXPECT_EQ(platform::file_write(fd, "ab", 2).value, 2);
    platform::file_close(fd);
}

// Follows one file through a series of faults. The arguments are the kind of call, which call of
// that kind fails, the errno it gives, and optionally for how long.
TEST_F(PlatformFilesTest, InjectedFaultsHitTheNthCallOfTheirKind) {
    platform::FileResult made =
        platform::file_open("f.dat", platform::OpenMode::read_write, {.create = true});
    int fd = static_cast<int>(made.value);

    // Counted from here, the first write ("ab") passes, the second ("cd") fails and the third
    // ("ef") passes again, because without a fourth argument the fault is spent after one hit.
    platform::inject_fault(platform::FileCall::write, 2, ENOSPC);
    EXPECT_EQ(platform::file_write(fd, "ab", 2).dos_error, 0);
    platform::FileResult full = platform::file_write(fd, "cd", 2);
    EXPECT_EQ(full.dos_error, 39);
    EXPECT_EQ(full.value, 0);
    EXPECT_EQ(platform::file_write(fd, "ef", 2).dos_error, 0);  // one call only

    // An interrupted call is retried like a real one.
    platform::clear_faults();
    platform::inject_fault(platform::FileCall::write, 1, EINTR);
    EXPECT_EQ(platform::file_write(fd, "gh", 2).dos_error, 0);
    // The interrupted attempt and its retry make two. The three writes before clear_faults are not
    // in the count.
    EXPECT_EQ(platform::file_call_count(platform::FileCall::write), 2);

    platform::inject_fault(platform::FileCall::read, 1, EIO, platform::kFaultForever);
    char byte;
    // After the writes the position is at the end of the file, where the last read below would get
    // 0 bytes instead of 1.
    platform::file_seek(fd, 0, SEEK_SET);
    EXPECT_EQ(platform::file_read(fd, &byte, 1).dos_error, 31);
    // A second read fails as well, which sets a fault kept up by kFaultForever apart from one that
    // is spent after a single call.
    EXPECT_EQ(platform::file_read(fd, &byte, 1).dos_error, 31);
    platform::clear_faults();
    EXPECT_EQ(platform::file_read(fd, &byte, 1).value, 1);

    platform::inject_fault(platform::FileCall::open, 1, EMFILE);
    EXPECT_EQ(platform::file_open("f.dat", platform::OpenMode::read).dos_error, 4);
    platform::file_close(fd);
    // The refused "cd" left neither bytes nor a gap, and the interrupted "gh" was written once and
    // not twice.
    EXPECT_EQ(test_support::read_file(dir_ + "/f.dat"), "abefgh");
}

// All three handles are open in one process. Classic fcntl locks belong to the process and would
// not conflict here, so this test passes only with locks that belong to the open file.
TEST_F(PlatformFilesTest, RegionLocksExcludeASecondHandle) {
    test_support::write_file(dir_ + "/shared.dat", std::string(100, 'x'));
    int first = static_cast<int>(platform::file_open("shared.dat", platform::OpenMode::read_write).value);
    int second = static_cast<int>(platform::file_open("shared.dat", platform::OpenMode::read_write).value);
    int reader = static_cast<int>(platform::file_open("shared.dat", platform::OpenMode::read).value);

    // The arguments are offset and length, so this holds bytes 10 to 29. The second handle's 25 to
    // 29 and the reader's 0 to 14 both overlap it and get 33, while 30 to 39 starts just behind it
    // and is granted.
    EXPECT_EQ(platform::file_lock(first, 10, 20).dos_error, 0);
    EXPECT_EQ(platform::file_lock(second, 25, 5).dos_error, 33);
    EXPECT_EQ(platform::file_lock(reader, 0, 15).dos_error, 33);
    EXPECT_EQ(platform::file_lock(second, 30, 10).dos_error, 0);  // next to it is free
    EXPECT_EQ(platform::file_unlock(first, 10, 20).dos_error, 0);
    EXPECT_EQ(platform::file_lock(reader, 0, 15).dos_error, 0);   // shared on a read handle
    // For fcntl a length of 0 means everything up to the end of the file, which would collide with
    // the reader's lock on 0 to 14. In DOS terms it is an empty range and has to succeed.
    EXPECT_EQ(platform::file_lock(second, 0, 0).dos_error, 0);    // nothing to lock
    for (int fd : {first, second, reader}) platform::file_close(fd);
}

// ---- Whole files ----

TEST_F(PlatformFilesTest, RewriteReplacesTheWholeFileAndKeepsPermissions) {
    test_support::write_file(dir_ + "/lastcall.dat", "old content that is longer");
    // The rewrite puts a new file in the old one's place, so the mode has to be carried over. 0640
    // is chosen because a new file would not normally come out with it.
    chmod((dir_ + "/lastcall.dat").c_str(), 0640);
    EXPECT_EQ(platform::rewrite_file_atomically("lastcall.dat", "new"), 0);
    EXPECT_EQ(test_support::read_file(dir_ + "/lastcall.dat"), "new");
    struct stat info {};
    stat((dir_ + "/lastcall.dat").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    // Without the directory's fsync the rename itself could be lost in a crash, although the new
    // contents are on the disk. The count relies on SetUp having cleared the earlier calls.
    EXPECT_EQ(platform::file_call_count(platform::FileCall::fsync), 2);  // file and directory

    platform::WholeFile back = platform::read_whole_file("LASTCALL.DAT");
    EXPECT_EQ(back.dos_error, 0);
    EXPECT_EQ(back.bytes, "new");
    EXPECT_EQ(platform::read_whole_file("none.dat").dos_error, 2);

    // Here no file stood before, so the rewrite has to create one, and the length shows that a
    // longer text arrives uncut.
    std::string big(20000, 'b');
    EXPECT_EQ(platform::rewrite_file_atomically("new.dat", big), 0);
    EXPECT_EQ(platform::read_whole_file("new.dat").bytes, big);
}

// A list shared through its group (read by the BBS or a web page under
// another user) stays readable to that group after the rename; as root the
// owner stays too.
TEST_F(PlatformFilesTest, RewriteKeepsTheOwnerAndTheGroupItMayGive) {
    const std::optional<test_support::Owner> other = test_support::another_owner();
    // Giving a file to another group takes root or membership in that group; without either there
    // is nothing to test.
    if (!other) GTEST_SKIP() << "needs root or a second group";
    const uid_t owner = other->user;
    const gid_t group = other->group;
    const std::string path = dir_ + "/oneliners.dat";
    test_support::write_file(path, "old");
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(platform::rewrite_file_atomically("oneliners.dat", "new"), 0);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// The writer's process number, then unguessable letters, then the host: the
// number says something only on the host that wrote it.
TEST_F(PlatformFilesTest, TemporaryNamesCarryTheHostAndOnlyThisHostsDeadWritersAreSwept) {
    // Zeroed and passed one byte short, so the name ends in a NUL even where gethostname cuts a
    // long one without adding it.
    char host_name[256] = {};
    ASSERT_EQ(gethostname(host_name, sizeof host_name - 1), 0);
    const std::string host = host_name;
    ASSERT_EQ(host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-."),
              std::string::npos) << "the cases below take the host name as it is";

    const std::string mine = platform::temporary_name_for(dir_ + "/lastcall.dat");
    const std::string prefix = dir_ + "/lastcall.dat.tmp." + std::to_string(getpid()) + ".";
    // rfind with position 0 can match at the start alone, so this asks whether the name begins
    // with the prefix.
    ASSERT_EQ(mine.rfind(prefix, 0), 0u) << mine;
    // After the prefix come 12 letters or digits, one dot and the host name, with nothing behind
    // it.
    EXPECT_EQ(mine.size(), prefix.size() + 12 + 1 + host.size());
    EXPECT_TRUE(mine.ends_with("." + host));
    // Two names from one process for one list still differ, so they cannot collide on the process
    // number alone.
    EXPECT_NE(platform::temporary_name_for(dir_ + "/lastcall.dat"), mine);

    // Makes a process number that no running process holds. The child leaves by _exit, so it runs
    // none of the test program's exit handlers, and waitpid reaps it: as a zombie it would still
    // count as a process.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone);
    // The parent of the test program is a process that is still running and is not this one.
    const std::string live = std::to_string(getppid());
    struct Case {
        std::string entry;
        bool stale;
    };
    // Just the first row may be swept: this list, this host, a writer that is gone, and 12
    // characters between. The rows after it break that in one place or another, such as the
    // number, the host, the length of the middle part or the list's name. The last row is the list
    // itself.
    const Case cases[] = {
        {"lastcall.dat.tmp." + dead + ".a1B2c3D4e5F6." + host, true},
        {"lastcall.dat.tmp." + live + ".a1B2c3D4e5F6." + host, false},          // still at work
        {"lastcall.dat.tmp." + std::to_string(getpid()) + ".a1B2c3D4e5F6." + host, false},
        {"lastcall.dat.tmp." + dead + ".a1B2c3D4e5F6.other-" + host, false},    // another machine's
        {"lastcall.dat.tmp." + dead + ".a1B2c3D4e5F6." + host + ".x", false},
        {"lastcall.dat.tmp." + dead + ".short." + host, false},
        {"lastcall.dat.tmp" + dead, false},                                   // no host to judge by
        {"oneliners.dat.tmp." + dead + ".a1B2c3D4e5F6." + host, false},         // another list's
        {"lastcall.dat.tmp.x" + dead + ".a1B2c3D4e5F6." + host, false},
        {"lastcall.dat", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::stale_temporary("lastcall.dat", c.entry), c.stale) << c.entry;
        // Plants the entry as a real file, so that the rewrite below has to make the same choice
        // among files that stale_temporary made among names.
        test_support::write_file(dir_ + "/" + c.entry, "half");
    }
    EXPECT_EQ(platform::rewrite_file_atomically("lastcall.dat", "new"), 0);
    // The rewrite sweeps as it goes: the dead writer's file is gone and the rest stay. The list's
    // own row holds too, since the rewrite leaves a file of that name.
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(dir_ + "/" + c.entry), !c.stale) << c.entry;
    EXPECT_EQ(test_support::read_file(dir_ + "/lastcall.dat"), "new");
}

// A door killed between writing its copy and the rename, on a disk that had
// room for one copy only: the next rewrite finds the disk full. The dead
// writer's copy goes first, so that its room serves the rewrite after that,
// instead of every later rewrite failing for want of it.
TEST_F(PlatformFilesTest, ADeadWritersTemporaryGoesEvenWhenTheRewriteFindsTheDiskFull) {
    char host_name[256] = {};
    ASSERT_EQ(gethostname(host_name, sizeof host_name - 1), 0);
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    // Built by hand in the layout temporary_name_for uses: list, writer's number, 12 characters,
    // host.
    const std::string left = "lastcall.dat.tmp." + std::to_string(gone) + ".a1B2c3D4e5F6." + host_name;
    // Checked first, because with a name that does not count as stale the test below would fail
    // for the wrong reason.
    ASSERT_TRUE(platform::stale_temporary("lastcall.dat", left)) << "the host name must stand in a file name as it is";
    test_support::write_file(dir_ + "/lastcall.dat", "old");
    test_support::write_file(dir_ + "/" + left, "the dead writer's whole copy");

    // The first write after this is the rewrite's own, so its copy fails before a byte of it is
    // stored.
    platform::inject_fault(platform::FileCall::write, 1, ENOSPC);
    EXPECT_EQ(platform::rewrite_file_atomically("lastcall.dat", "new"), platform::kDosDiskFull);
    platform::clear_faults();
    // The rewrite reported an error and has still done the sweep, so the sweep may not depend on a
    // successful rename.
    EXPECT_FALSE(fs::exists(dir_ + "/" + left));
    EXPECT_EQ(test_support::read_file(dir_ + "/lastcall.dat"), "old");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u) << "the failed rewrite's own copy is gone too";
}

// Links planted where the door writes: nothing is written or created through
// them, and the list stays a plain file.
TEST_F(PlatformFilesTest, PlantedLinksAreNeverFollowed) {
    test_support::write_file(dir_ + "/secret", "private");
    chmod((dir_ + "/secret").c_str(), 0600);
    test_support::write_file(dir_ + "/lastcall.dat", "old");
    // Every name the writer could be expected to use, today's and the old one.
    const std::string guessed[] = {
        dir_ + "/lastcall.dat.tmp" + std::to_string(getpid()),
        dir_ + "/lastcall.dat.tmp." + std::to_string(getpid()),
    };
    // Without the random letters these are the names one could work out from the list and the
    // process number. A writer that opened one of them would write through the link into "secret".
    for (const std::string& link : guessed) ASSERT_EQ(symlink((dir_ + "/secret").c_str(), link.c_str()), 0);
    EXPECT_EQ(platform::rewrite_file_atomically("lastcall.dat", "new list"), 0);
    EXPECT_EQ(test_support::read_file(dir_ + "/secret"), "private");
    struct stat info {};
    ASSERT_EQ(stat((dir_ + "/secret").c_str(), &info), 0);
    // The mode is checked as well as the contents, because a chmod through the link would change
    // the target without touching a byte.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // lstat looks at the entry itself. stat would follow a link and report a regular file even if
    // the list had become one.
    ASSERT_EQ(lstat((dir_ + "/lastcall.dat").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(test_support::read_file(dir_ + "/lastcall.dat"), "new list");

    // A lock file that is a link, to a file or to a missing name, is refused.
    ASSERT_EQ(symlink((dir_ + "/secret").c_str(), (dir_ + "/oneliners.lck").c_str()), 0);
    // This target does not exist. An open that creates and follows links would make it, which the
    // check for "made-by-door" below would show.
    ASSERT_EQ(symlink((dir_ + "/made-by-door").c_str(), (dir_ + "/lastcall.lck").c_str()), 0);
    for (const char* name : {"oneliners.lck", "lastcall.lck"}) {
        platform::FileLock lock = platform::lock_file_exclusive(name);
        EXPECT_NE(lock.dos_error, 0) << name;
        EXPECT_EQ(lock.fd, -1) << name;
    }
    EXPECT_FALSE(fs::exists(dir_ + "/made-by-door"));
    EXPECT_EQ(test_support::read_file(dir_ + "/secret"), "private");
}

// Breaks the rewrite at one step after the other. In all of these the caller gets the error, the
// old list is untouched and the temporary is removed.
TEST_F(PlatformFilesTest, FailedRewriteLeavesTheOldFile) {
    struct Fault {
        platform::FileCall kind;
        int error_number;
        uint16_t dos_error;
    };
    // These are failures that must not lead to writing in place. The errno decides together with
    // the step: EACCES on the rename is an error here, while EACCES on the open makes the next
    // test's rewrite fall back.
    const Fault faults[] = {
        {platform::FileCall::write, ENOSPC, 39},
        {platform::FileCall::fsync, EIO, 31},
        {platform::FileCall::rename, EACCES, 5},
        {platform::FileCall::open, EROFS, 5},
    };
    test_support::write_file(dir_ + "/oneliners.dat", "keep me");
    for (const Fault& f : faults) {
        // Drops what is left of the round before, so that "the first call" is counted anew for
        // each fault.
        platform::clear_faults();
        platform::inject_fault(f.kind, 1, f.error_number);
        EXPECT_EQ(platform::rewrite_file_atomically("oneliners.dat", "lost"), f.dos_error);
        EXPECT_EQ(test_support::read_file(dir_ + "/oneliners.dat"), "keep me");
        int entries = 0;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            (void)entry;
            ++entries;
        }
        // The list is the one entry that may remain.
        EXPECT_EQ(entries, 1) << "temporary file left behind";
    }
}

// A list mounted into a container as a file of its own cannot be renamed
// over (EBUSY, or EXDEV), and a directory the door may not write in takes no
// temporary: the list is written in place then, whole, at its old length or
// shorter.
TEST_F(PlatformFilesTest, AListThatCannotBeReplacedIsRewrittenInPlace) {
    struct Fault {
        platform::FileCall kind;
        int error_number;
    };
    const Fault faults[] = {
        {platform::FileCall::rename, EBUSY},
        {platform::FileCall::rename, EXDEV},
        {platform::FileCall::open, EACCES},
        {platform::FileCall::open, EPERM},
    };
    const std::string path = dir_ + "/oneliners.dat";
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.error_number);
        // Each round starts from the long text again. The new list has 8 characters against 23, so
        // a rewrite that did not shorten the file would leave a tail of the old one.
        test_support::write_file(path, "the old and longer list");
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        platform::clear_faults();
        platform::inject_fault(f.kind, 1, f.error_number);
        EXPECT_EQ(platform::rewrite_file_atomically("oneliners.dat", "new list"), 0);
        platform::clear_faults();
        EXPECT_EQ(test_support::read_file(path), "new list");
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        // The same inode shows that the list was written in place. A rename would have put another
        // file under the name.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
            << "temporary file left behind";
    }
    // Nothing is made where no list stood.
    platform::inject_fault(platform::FileCall::open, 1, EACCES);
    // The fallback needs a list to write over. Where there is none, the error from the open comes
    // back as 5 and the directory stays as it was.
    EXPECT_EQ(platform::rewrite_file_atomically("lastcall.dat", "new"), 5);
    platform::clear_faults();
    EXPECT_FALSE(fs::exists(dir_ + "/lastcall.dat"));
}

// A full disk for one file: its blocks up to the size it had are there to be
// written over, none past them (the file system of a list mounted on its own).
struct FullDisk {
    // The inode of the list, by which write_on_full_disk knows it. An inode number is unique
    // within one file system, which is enough here as the list and its temporary share a
    // directory.
    ino_t file = 0;
    // The number of bytes that have blocks, counted from the start of the file.
    off_t room = 0;
    // The table as it was before the replacement, used to do the real writes and to restore it
    // afterwards.
    platform::SystemCalls calls{};
};
// Global because the replacement is a plain function with write's own parameters and has no other
// way to learn which file is full.
FullDisk full_disk;

// Stands in for write in the system-call table. With room for 25 bytes, a write of 40 at offset 0
// is cut to 25, and the next one, at offset 25, gets ENOSPC. Other files, such as the temporary
// copy, are written without a limit.
ssize_t write_on_full_disk(int fd, const void* buffer, std::size_t count) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_ino == full_disk.file) {
        // Moving by 0 from the current position tells where the write would land without changing
        // it.
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        // A position past the room gives 0 and not a negative number, which the cast to size_t
        // below would turn into a huge one.
        const off_t left = at < full_disk.room ? full_disk.room - at : 0;
        if (left == 0) {
            errno = ENOSPC;
            return -1;
        }
        // Takes the part that fits and returns a short count, as a filling disk does; the caller
        // meets the error with its next write.
        count = std::min(count, static_cast<std::size_t>(left));
    }
    // Goes through the saved table. The current one has this function as its write, so asking that
    // would call itself without end.
    return full_disk.calls.write(fd, buffer, count);
}

// A list rewritten in place on a disk with no room for it to grow stays as it
// was: overwritten first and then refused, it would be left cut, its last
// entries lost.
TEST_F(PlatformFilesTest, AListRewrittenInPlaceOnAFullDiskStaysWhole) {
    const std::string path = dir_ + "/oneliners.dat";
    const std::string old_list = "first line\r\nsecond line\r\n";
    test_support::write_file(path, old_list);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // The room is the old list's 25 bytes, two lines of 12 and 13 with their line ends.
    full_disk = FullDisk{before.st_ino, before.st_size, platform::system_calls()};
    platform::SystemCalls calls = full_disk.calls;
    calls.write = write_on_full_disk;
    platform::set_system_calls(calls);
    // The refused rename is what forces the rewrite in place; the copy made before it is not held
    // back by the full disk.
    platform::inject_fault(platform::FileCall::rename, 1, EBUSY);
    // The new list is 40 bytes long, 15 more than there is room for, so the lack has to be found
    // before the old text is overwritten.
    const uint16_t error = platform::rewrite_file_atomically("oneliners.dat", "second line\r\nthe third and longer line\r\n");
    platform::set_system_calls(full_disk.calls);
    platform::clear_faults();
    EXPECT_NE(error, 0);
    EXPECT_EQ(test_support::read_file(path), old_list);
    // Where it shrinks or keeps its size it needs no room.
    platform::set_system_calls(calls);
    platform::inject_fault(platform::FileCall::rename, 1, EBUSY);
    // 10 bytes fit into the 25. The inode in full_disk is still the list's, since the failed
    // attempt did not replace the file.
    EXPECT_EQ(platform::rewrite_file_atomically("oneliners.dat", "one line\r\n"), 0);
    platform::set_system_calls(full_disk.calls);
    EXPECT_EQ(test_support::read_file(path), "one line\r\n");
}

TEST_F(PlatformFilesTest, ExclusiveLockOnACompanionFile) {
    // The lock file does not exist yet, so taking the lock also creates it; the open below relies
    // on that.
    platform::FileLock lock = platform::lock_file_exclusive("oneliners.lck");
    ASSERT_EQ(lock.dos_error, 0);
    ASSERT_GE(lock.fd, 0);
    int other = static_cast<int>(platform::file_open("oneliners.lck", platform::OpenMode::read_write).value);
    // Asks for the first byte alone. A conflict there shows that the lock is seen by programs that
    // lock a region through file_lock.
    EXPECT_EQ(platform::file_lock(other, 0, 1).dos_error, 33);
    platform::release_file_lock(lock);
    // Releasing resets the caller's own copy, so that it no longer holds a descriptor number the
    // system may give out again.
    EXPECT_EQ(lock.fd, -1);
    EXPECT_EQ(platform::file_lock(other, 0, 1).dos_error, 0);
    platform::file_close(other);
    EXPECT_EQ(platform::lock_file_exclusive("nodir\\x.lck").dos_error, 3);
}

// ---- Clock ----

TEST(PlatformClock, FakeClockRollsOverMidnightAndYearEnd) {
    // The fields run from year to second and then hundredths. 50 hundredths into the second leave
    // 500 ms to the next.
    platform::use_fake_clock({2026, 12, 31, 23, 59, 59, 50});
    EXPECT_TRUE(platform::fake_clock_active());
    EXPECT_EQ(platform::ms_to_next_second(), 500u);
    // On the fake clock a sleep moves the time forward: 59.50 s plus 0.60 s is 60.10 s, which
    // carries through minute, hour, day, month and year and leaves 10 hundredths.
    platform::sleep_ms(600);
    platform::DosDateTime t = platform::clock_now();
    EXPECT_EQ(t.year, 2027);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(t.minute, 0);
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.hundredths, 10);
    EXPECT_EQ(platform::ms_to_next_second(), 900u);
    platform::advance_fake_clock(900);
    // Exactly on a second the answer is a full 1000 and not 0, so a loop that waits this long
    // cannot spin.
    EXPECT_EQ(platform::ms_to_next_second(), 1000u);

    platform::use_fake_clock({2028, 2, 28, 23, 59, 59, 99});
    platform::advance_fake_clock(10);
    EXPECT_EQ(platform::clock_now().day, 29);  // leap year
    // The clock is shared by the whole process, so a fake one left on would stand still for the
    // tests after this.
    platform::use_real_clock();
    EXPECT_FALSE(platform::fake_clock_active());
    uint32_t left = platform::ms_to_next_second();
    EXPECT_GE(left, 1u);
    EXPECT_LE(left, 1000u);
}

TEST(PlatformClock, TheCallsTimeOfDayIgnoresAClockSetting) {
    // Two moves are told apart below. step_fake_clock is somebody setting the clock and must not
    // reach the call's time; advance_fake_clock is time passing and moves both.
    platform::use_fake_clock({2026, 12, 31, 23, 58, 30, 0});
    platform::start_call_clock();
    platform::step_fake_clock(-3 * 60'000);  // set back to 23:55:30
    EXPECT_EQ(platform::minutes_since_midnight(), 23 * 60 + 55);
    EXPECT_EQ(platform::call_minutes_since_midnight(), 23 * 60 + 58);
    platform::advance_fake_clock(2 * 60'000);  // and on into the new day
    // The call's time goes from 23:58:30 by two minutes to 00:00:30, hence 30 seconds and minute
    // 0. The set-back clock is at 23:57:30 and so still in 2026.
    EXPECT_EQ(platform::call_seconds_since_midnight(), 30);
    EXPECT_EQ(platform::call_minutes_since_midnight(), 0);
    EXPECT_EQ(platform::clock_now().year, 2026);

    // On the real clock it starts at the local time of day.
    platform::use_real_clock();
    platform::start_call_clock();
    // The two values are read one after the other and may fall on either side of midnight. Adding
    // a day before the remainder keeps the result from going negative: 86399 against 0 gives
    // 86399, which is one second apart, so both ends of the range pass.
    const int32_t apart =
        (platform::call_seconds_since_midnight() - platform::seconds_since_midnight() + 86400) % 86400;
    EXPECT_TRUE(apart <= 1 || apart >= 86399) << apart;
}

// ---- Environment ----

TEST_F(PlatformFilesTest, EnvironmentAndDirectories) {
    unsetenv("TAVLORIN_TEST_VAR");
    // env gives the same empty text for a variable that is unset and one that is set to nothing;
    // env_set is what tells them apart.
    EXPECT_EQ(platform::env("TAVLORIN_TEST_VAR"), "");
    EXPECT_FALSE(platform::env_set("TAVLORIN_TEST_VAR"));
    setenv("TAVLORIN_TEST_VAR", "", 1);
    EXPECT_TRUE(platform::env_set("TAVLORIN_TEST_VAR"));
    setenv("TAVLORIN_TEST_VAR", "abc", 1);
    EXPECT_EQ(platform::env("TAVLORIN_TEST_VAR"), "abc");
    unsetenv("TAVLORIN_TEST_VAR");

    // Ties the test to the name of the test binary; a renamed build target has to be changed here
    // as well.
    EXPECT_EQ(fs::path(platform::program_path()).filename(), "unit_tests");
    fs::create_directories(dir_ + "/deeper");
    EXPECT_TRUE(platform::change_dir("deeper"));
    // Both sides are made canonical, because /tmp may itself be a link and the same directory can
    // then be spelled in two ways.
    EXPECT_EQ(fs::canonical(platform::current_dir()), fs::canonical(dir_ + "/deeper"));
    EXPECT_FALSE(platform::change_dir("no-such-dir"));
}

// ---- Process end ----

void cleanup_a() { std::fputs("A", stderr); }
void cleanup_b() { std::fputs("B", stderr); }
// Set by cleanup_flag in the test program itself, where the throwing end lets the test go on and
// look at it.
bool cleanup_ran = false;
void cleanup_flag() { cleanup_ran = true; }

// EXPECT_EXIT runs the block in a child process and matches its stderr. "BA" shows the reverse
// order and that the second registration of cleanup_a was dropped: run twice it would give "ABA",
// and moved to the end it would give "AB".
TEST(PlatformProcess, CleanupsRunOnceInReverseOrderThenTheCodeIsTheExitCode) {
    EXPECT_EXIT(
        {
            platform::process_start();
            platform::at_program_end(cleanup_a);
            platform::at_program_end(cleanup_b);
            platform::at_program_end(cleanup_a);  // registered once
            std::printf("buffered output");       // flushed before the end
            platform::end_program(7);
        },
        ::testing::ExitedWithCode(7), "^BA$");
}

TEST(PlatformProcess, ThrowingEndRunsNothing) {
    platform::process_start();
    platform::at_program_end(cleanup_flag);
    // From here end_program throws a ProgramEnd with the code instead of ending the process, so a
    // caller in the same process can catch it.
    platform::end_program_throws(true);
    try {
        platform::end_program(99);
        // Reached only if end_program comes back, which its callers do not expect in either mode.
        ADD_FAILURE() << "end_program returned";
    } catch (const platform::ProgramEnd& end) {
        EXPECT_EQ(end.code, 99);
    }
    EXPECT_FALSE(cleanup_ran);
    platform::process_start();
}

// ---- Signals ----

TEST(PlatformSignals, BreakKeysAndBrokenPipesAreIgnoredHangupIsNoted) {
    // In a child process, so that the test program keeps its own handlers.
    EXPECT_EXIT(
        {
            platform::install_signal_handlers();
            for (int s : {SIGINT, SIGQUIT, SIGTSTP, SIGPIPE}) raise(s);
            bool quiet_before = !platform::hangup_requested();
            raise(SIGHUP);
            bool hup = platform::hangup_requested();
            platform::clear_hangup_request();
            bool cleared = !platform::hangup_requested();
            raise(SIGTERM);
            bool term = platform::hangup_requested();
            std::_Exit(quiet_before && hup && cleared && term ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A threaded BBS may start the door with these blocked (the mask outlives
// exec): the door must still hear a hang-up and a termination request.
TEST(PlatformSignals, AHangupPassedOnBlockedIsStillHeard) {
    // Runs in a child, so the test program's own mask stays as it is. A blocked SIGTERM would stay
    // pending after raise and hangup_requested would remain false, so the handlers have to be
    // installed together with unblocking. SIGWINCH is checked by reading the mask back;
    // sigprocmask with a null set changes nothing.
    EXPECT_EXIT(
        {
            sigset_t blocked;
            sigemptyset(&blocked);
            for (int s : {SIGHUP, SIGTERM, SIGWINCH}) sigaddset(&blocked, s);
            sigprocmask(SIG_BLOCK, &blocked, nullptr);
            platform::install_signal_handlers();
            raise(SIGTERM);
            const bool term = platform::hangup_requested();
            sigset_t now;
            sigprocmask(SIG_BLOCK, nullptr, &now);
            const bool winch_open = sigismember(&now, SIGWINCH) == 0;
            std::_Exit(term && winch_open ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Writes past a file size limit of 100 bytes, as the door would after it set
// its signals up; true when both writes came back as a full disk.
bool write_past_size_limit_is_full_disk(const std::string& path) {
    rlimit limit{};
    // Applies to the whole process, and an ordinary user cannot raise the hard limit again. This
    // function therefore belongs in a child that ends afterwards.
    limit.rlim_cur = limit.rlim_max = 100;
    setrlimit(RLIMIT_FSIZE, &limit);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. The setup has to
    // take care of it so that write can return an error instead.
    platform::install_signal_handlers();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string bytes(160, 'x');
    platform::FileResult first = platform::file_write(fd, bytes.data(), bytes.size());
    platform::FileResult second = platform::file_write(fd, bytes.data(), bytes.size());
    // Of 160 bytes the first 100 fit. The first call reports both that count and the full disk, so
    // a caller can tell how much was stored; the second starts at the limit and stores none.
    return first.value == 100 && first.dos_error == platform::kDosDiskFull && second.value == 0 &&
           second.dos_error == platform::kDosDiskFull;
}

TEST(PlatformSignals, AWritePastTheFileSizeLimitIsAFullDisk) {
    // Owned by the test program. The child leaves by _Exit, which runs no destructors, so it does
    // not remove the directory a second time.
    test_support::ScratchDir dir;
    std::string path = dir.path + "/caller.log";
    EXPECT_EXIT(std::_Exit(write_past_size_limit_is_full_disk(path) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// ---- Memory ----

TEST(PlatformMemory, BlocksAreZeroedCountedAndRefusedOverTheLimit) {
    // Follows one budget: 600 of 1000 leaves 400, so 401 is refused and exactly 400 is granted,
    // leaving 0. The figures hold only if no other block is in use when the test starts.
    platform::set_memory_limit(1000);
    auto* first = static_cast<unsigned char*>(platform::memory_alloc(600));
    // An ASSERT, since the loop below reads through the pointer.
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 600; ++i) ASSERT_EQ(first[i], 0);
    EXPECT_EQ(platform::largest_free_block(), 400u);
    EXPECT_EQ(platform::memory_alloc(401), nullptr);
    void* second = platform::memory_alloc(400);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(platform::largest_free_block(), 0u);
    platform::memory_free(first);
    platform::memory_free(second);
    // Freeing null is allowed and must not change the count, which the next line expects to be 0.
    platform::memory_free(nullptr);
    EXPECT_EQ(platform::memory_in_use(), 0u);
    EXPECT_EQ(platform::largest_free_block(), 1000u);
    // 0 lifts the limit; it does not mean that no memory may be given out.
    platform::set_memory_limit(0);
    EXPECT_GT(platform::largest_free_block(), 1000u);
}

}  // namespace
