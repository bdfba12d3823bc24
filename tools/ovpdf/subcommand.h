#pragma once
// ovpdf subcommands register themselves here; each lives in its own file of this folder.
#include <span>
#include <string_view>

namespace ovpdf {

// argv holds the words after the subcommand's name. Returns the exit status.
using SubcommandFn = int (*)(std::span<char* const> args);

struct SubcommandRegistration {
  SubcommandRegistration(std::string_view name, std::string_view usage, SubcommandFn fn);
};

// The status of a command line the tool does not understand (1 is that of a failure).
inline constexpr int kUsageStatus = 2;

// Prints "ovpdf: MESSAGE" on one line to standard error and returns 1.
int fail(std::string_view message);
// The same for a command line the tool does not understand: returns kUsageStatus.
int usage_error(std::string_view message);
// "cannot write standard output: REASON" for a write that just failed (errno), status 1.
int stdout_failure();

// What a run whose subcommand this program does not carry (or that names none) comes to; argv is
// main's. ovpdf-full, which carries every subcommand, answers it (--help, --version, the usage
// for no subcommand or an unknown one).
int not_carried(char** argv);

// A whole command line (argv[0] the program, argv[1] the subcommand) through the table: the
// program's main, and the test loops that run thousands of command lines in one process. The
// table holds each subcommand's usage text, and the options named there are all it takes: before
// a subcommand runs, "--help" or "-h" prints its usage on standard output, an option it does not
// take or one without its value is a usage error, and a FILE given as "-" is standard input.
int run_command_line(int argc, char** argv);

}  // namespace ovpdf

#define OVPDF_SUBCOMMAND(name, usage, fn) \
  static const ::ovpdf::SubcommandRegistration ovpdf_registration_##fn(name, usage, fn)
