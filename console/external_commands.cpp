// Running another program while the caller stays on line: the line is handed
// over for the time the command runs and taken back afterwards.
#include "console/external_commands.h"

#include <cctype>
#include <filesystem>
#include <optional>

#include "console/dos_shell.h"
#include "console/status_line.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/dos_names.h"
#include "platform/environment.h"
#include "serial/serial_port.h"
#include "support/failure.h"
#include "support/file_access.h"
#include "support/format.h"
#include "terminal/display_file.h"
#include "terminal/macros.h"
#include "terminal/output.h"

namespace console {

namespace {

// What the DOS command interpreter was handed; the length check measures it.
constexpr std::string_view kInterpreterPrefix = "/e:1000 /c ";

// Only this exact value asks for the records to be saved and re-read.
bool exec_save() { return platform::env("EXECSAVE") == "ON"; }

bool ends_with_bat(std::string_view name) {
    if (name.size() < 4) return false;
    return support::upper(name.substr(name.size() - 4)) == ".BAT";
}

bool is_dos_named(std::string_view program) {
    return program.find('\\') != std::string_view::npos ||
           (program.size() >= 2 && program[1] == ':' && std::isalpha(static_cast<unsigned char>(program[0])));
}

// A host path as one shell word: unlike a macro's value, its blanks are
// part of the name too.
support::Text shell_word(std::string_view path) {
    support::Text out;
    for (char c : terminal::shell_escaped(path)) {
        if (c == ' ') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The escaped command for an existing file named the DOS way, or nothing.
std::optional<support::Text> existing_program(std::string_view program) {
    if (!is_dos_named(program)) return std::nullopt;
    platform::HostPath host = platform::resolve_dos_name(program);
    if (host.dos_error != 0 || !std::filesystem::is_regular_file(host.path)) return std::nullopt;
    support::Text out = shell_word(host.path);
    if (ends_with_bat(program)) out = shell_word(command_interpreter()) + " " + out;
    return out;
}

// The command as the shell must see it. A program named the DOS way (with a
// drive letter or a backslash, such as the BBS's C:\PCB\$$LOGOFF.BAT) is an
// existing host file: its host path goes in, escaped; a batch file is a shell
// script, run by the interpreter so that it needs no execute permission.
support::Text host_command(std::string_view command) {
    // A whole command that names a file is that file, blanks and all: the
    // BBS's directory, and so the logoff batch file's name, may hold a blank.
    if (command.find(' ') != std::string_view::npos)
        if (std::optional<support::Text> whole = existing_program(command)) return *whole;
    std::size_t end = command.find(' ');
    std::string_view program = command.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : command.substr(end);
    std::optional<support::Text> out = existing_program(program);
    if (!out) return support::Text(command);
    return *out + support::Text(rest);
}

void show_result_file() {
    const support::Text& name = support::work_names.result_file;
    if (name.empty() || !support::dos_exists(name)) return;
    terminal::output_bell();
    terminal::show_display_file(name);
    support::dos_delete(name);
    terminal::new_line();
}

}  // namespace

void external_commands_start() {}

void run_command(std::string_view command) {
    serial::serial_drain();

    // Values the caller could choose are escaped, so the shell takes them as
    // plain words and runs nothing of theirs.
    support::Text expanded = support::cut(command);
    terminal::expand_macros_for_shell(expanded);
    if (support::run.debug_mode) terminal::display_raw_line("COMMAND: " + expanded);

    support::Text command_line = support::cut(support::Text(kInterpreterPrefix) + expanded);
    support::check_command_length(command_line);
    if (command_line.empty()) return;
    // The node status entry for a chess game belongs to the console extras.

    bool save = exec_save();
    if (save) {
        lifecycle::write_user_record();
        lifecycle::write_pcboard_sys();
    }
    serial::serial_close();
    // An empty command runs nothing: without -c the interpreter would be a
    // shell reading the door's input.
    std::string_view to_run = std::string_view(command_line).substr(kInterpreterPrefix.size());
    if (!to_run.empty()) run_interpreter(host_command(to_run), false);
    serial::serial_open();
    if (save) {
        lifecycle::check_pcboard_sys();
        lifecycle::read_user_record();
    }

    if (support::run.debug_mode) terminal::display_raw_line("[BACK FROM SHELL]");
    terminal::set_line_counter(1);
    lifecycle::read_door_cmd();
    draw_status_line(0);
    show_result_file();
}

}  // namespace console
