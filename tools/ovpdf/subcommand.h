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

// Prints "ovpdf: MESSAGE" on one line to standard error and returns 1.
int fail(std::string_view message);

// What a run whose subcommand this program does not carry (or that names none) comes to; argv is
// main's. ovpdf-full, which carries every subcommand, prints the usage and returns 2.
int not_carried(char** argv);

// A whole command line (argv[0] the program, argv[1] the subcommand) through the table: the
// program's main, and the test loops that run thousands of command lines in one process.
int run_command_line(int argc, char** argv);

}  // namespace ovpdf

#define OVPDF_SUBCOMMAND(name, usage, fn) \
  static const ::ovpdf::SubcommandRegistration ovpdf_registration_##fn(name, usage, fn)
