// The command line, the start values and the port driver choice.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>
#include <vector>

#include "app/startup.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "platform/process.h"
#include "support/failure.h"
#include "support/file_access.h"
#include "test_support.h"

namespace {

// Gives app::start_sequence lists of command-line words and environment settings, then checks what
// it leaves in the global run values, env_values and records. A Words row pairs the words with the
// expected mode letter, second-letter flag and system directory. The sequence reads its input
// afresh at each call, so a test can call it several times. PortDriver goes one step further: it
// names a small file as the first word and lets choose_port_driver settle use_fossil from that
// file.
struct Words {
    std::vector<std::string> words;
    char mode_letter;
    bool second_letter_g;
    std::string system_dir;
};

class StartSequence : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TAVLORIN_HEADLESS", "1", 1);
        // Cleared before each test, so that neither the host's settings nor values set by an
        // earlier test reach the start sequence. There is no TearDown; what a test sets here is
        // removed by the next SetUp.
        for (const char* name : {"RETRY_COUNT", "KELDEBUG", "DSZLOG", "EXTUSER", "USAGEFILE", "PCB"})
            unsetenv(name);
    }
};

TEST_F(StartSequence, CommandLineWords) {
    // The mode is the first letter of the third word, in the case it was typed, and '-' when there
    // is no third word; a fourth word changes nothing. "-G" sets the second-letter flag, but "NGX"
    // does not. A drive's root loses its backslash.
    const Words cases[] = {
        {{"cfg", "dir"}, '-', false, "dir"},
        {{"cfg", "dir", "LOCAL"}, 'L', false, "dir"},
        {{"cfg", "dir", "DOOR", "LOCAL"}, 'D', false, "dir"},
        {{"cfg", "dir", "local"}, 'l', false, "dir"},
        {{"cfg", "dir", "-G"}, '-', true, "dir"},
        {{"cfg", "dir", "NGX"}, 'N', false, "dir"},
        {{"cfg", "C:\\"}, '-', false, "C:"},
        {{"cfg", "C:\\PCB"}, '-', false, "C:\\PCB"},
        {{"cfg", "PCB"}, '-', false, "PCB"},  // not a drive's root: kept whole
    };
    for (const Words& c : cases) {
        // Each row runs on what the row before left behind, so the false after "-G" also proves
        // that the flag is reset.
        app::start_sequence(c.words);
        SCOPED_TRACE(c.words.back());
        EXPECT_EQ(support::run.mode_letter, c.mode_letter);
        EXPECT_EQ(support::run.second_letter_g, c.second_letter_g);
        EXPECT_EQ(support::run.system_dir, c.system_dir);
        EXPECT_EQ(support::run.config_file, "cfg");
    }
}

TEST_F(StartSequence, FileNamesJoinTheSystemDirectory) {
    app::start_sequence({"cfg", "C:\\"});
    // The root was cut to "C:", so joining with a backslash gives one and not two.
    EXPECT_EQ(support::run.pcboard_sys_file, "C:\\PCBOARD.SYS");
    EXPECT_EQ(support::run.door_batch_file, "C:\\$DOOR.BAT");
    EXPECT_EQ(support::run.transfer_log, "C:\\$DOOR.LOG");
    setenv("DSZLOG", "D:\\DSZ.LOG", 1);
    app::start_sequence({"cfg", "c:\\pcb"});
    // The joined names come out in capitals, while run.system_dir keeps the case of the word, as
    // "dir" does in the table above.
    EXPECT_EQ(support::run.pcboard_sys_file, "C:\\PCB\\PCBOARD.SYS");
    EXPECT_EQ(support::run.transfer_log, "D:\\DSZ.LOG");
}

TEST_F(StartSequence, StartValuesOfTheHandOverRecord) {
    app::start_sequence({"cfg", "dir"});
    using namespace lifecycle;
    using namespace support;
    EXPECT_EQ(get_text(pcb_sys.bytes, pcbsys::display_on), "-1");
    EXPECT_EQ(get_text(pcb_sys.bytes, pcbsys::connect_text), "Local");
    EXPECT_EQ(get_text(pcb_sys.bytes, pcbsys::open_rate), "19200");
    EXPECT_EQ(get_text(pcb_sys.bytes, pcbsys::user_name), std::string(25, ' '));
    // ASSERT stops at the first byte that is not zero, where EXPECT would report each one.
    for (uint8_t b : user_record.bytes) ASSERT_EQ(b, 0);
    EXPECT_TRUE(caller.local_connect);
    EXPECT_TRUE(run.use_fossil);
}

TEST_F(StartSequence, EnvironmentDefaults) {
    // Set but empty counts as not set: the default name is used.
    setenv("USAGEFILE", "", 1);
    setenv("PCB", "/bio /x", 1);
    app::start_sequence({"cfg", "dir"});
    EXPECT_EQ(support::env_values.extuser, "EXTUSER");
    EXPECT_EQ(support::env_values.usagefile, "KELSTATS.DAT");
    EXPECT_EQ(support::env_values.confinfo, "CONFINFO");
    EXPECT_EQ(support::env_values.pcb, "/BIO /X");
}

// The command interpreter is given by its full path, which on Linux is often
// longer than a DOS name may be: cut, it would name no program.
TEST_F(StartSequence, TheInterpreterKeepsItsWholePath) {
    // COMSPEC is not among the names SetUp clears, so this test has to put it back itself.
    const char* before = getenv("COMSPEC");
    // Copied, because the pointer from getenv may no longer hold after setenv. The null check on
    // the pointer later tells an unset variable from an empty one.
    const std::string kept = before != nullptr ? before : "";
    const std::string deep = "/opt/bbs-system-tools/interpreters/posix-shell/bin/sh";
    setenv("COMSPEC", deep.c_str(), 1);
    app::start_sequence({"cfg", "dir"});
    EXPECT_EQ(support::env_values.comspec, deep);
    if (before != nullptr)
        setenv("COMSPEC", kept.c_str(), 1);
    else
        unsetenv("COMSPEC");
}

TEST_F(StartSequence, RetryCountFromTheEnvironment) {
    struct Case {
        const char* value;
        int16_t count;
    };
    // Zero, empty and non-numeric text fall back to 5, while a negative count is kept. 32767 is
    // the largest value int16_t holds.
    const Case cases[] = {{"2", 2}, {"0", 5}, {"", 5}, {"abc", 5}, {"-3", -3}, {"32767", 32767}};
    for (const Case& c : cases) {
        setenv("RETRY_COUNT", c.value, 1);
        app::start_sequence({"cfg", "dir"});
        EXPECT_EQ(support::retry_count(), c.count) << c.value;
    }
    // 40000 is above 32767 and must fail with number 201; cut to 16 bits it would turn into
    // -25536.
    setenv("RETRY_COUNT", "40000", 1);
    try {
        app::start_sequence({"cfg", "dir"});
        FAIL() << "a retry count outside 16 bits is a range failure";
    } catch (const support::RunTimeFailure& f) {
        EXPECT_EQ(f.number, 201);
    }
    unsetenv("RETRY_COUNT");
}

class PortDriver : public StartSequence {
protected:
    // start_sequence leaves use_fossil on and choose_port_driver then decides by the file, so the
    // order counts. The second line makes an empty first_line a real empty line instead of an
    // empty file.
    bool fossil_for(const std::string& first_line) {
        std::string path = dir_ + "/port.cfg";
        test_support::write_file(path, first_line + "\r\nsecond line\r\n");
        app::start_sequence({path, dir_});
        lifecycle::choose_port_driver();
        return support::run.use_fossil;
    }
    test_support::ScratchDir scratch_;
    // Initialised from scratch_, so it has to be declared after it.
    std::string dir_ = scratch_.path;
};

TEST_F(PortDriver, FirstCharacterOfTheFirstLineChooses) {
    EXPECT_FALSE(fossil_for("INTERNAL"));
    EXPECT_FALSE(fossil_for("internal"));
    EXPECT_FALSE(fossil_for("H"));
    EXPECT_TRUE(fossil_for("FOSSIL"));
    EXPECT_TRUE(fossil_for(""));
    // The leading blank is the first character, and it does not choose the internal driver.
    EXPECT_TRUE(fossil_for(" INTERNAL"));
    // A Windows editor's byte-order mark is no character of the text.
    EXPECT_FALSE(fossil_for("\xEF\xBB\xBFINTERNAL"));
    EXPECT_TRUE(fossil_for("\xEF\xBB\xBF" "FOSSIL"));
}

TEST_F(PortDriver, NoneMeansNoFileAndNoFossil) {
    // use_fossil is on after the start sequence, so the false below comes from choose_port_driver.
    app::start_sequence({"NONE", dir_});
    lifecycle::choose_port_driver();
    EXPECT_FALSE(support::run.use_fossil);
}

}  // namespace
