// The command lines of the companion programs: one option that takes a
// value, two positional arguments, -h/--help, --version, and "--" to end the
// options. A lone "-" is a positional argument (standard input or output).
#pragma once

#include <string_view>

namespace tallow {

struct CommandLineSpec {
  const char *program;             // name used in messages and by --version
  const char *usage;               // printed by -h and --help (standard output, status 0)
  std::string_view option;         // e.g. "--to"; given as "--to VALUE" or "--to=VALUE"
  const char *option_needs;        // message when the option has no value
  const char *positionals_needed;  // message when there are not two positionals
};

struct CommandLine {
  const char *option_value = nullptr;  // null when the option is not given
  const char *first = nullptr;
  const char *second = nullptr;
};

// The project's version, as --version prints it after the program's name.
const char *version();

// Wrong arguments print the reason and the usage text on standard error and
// end the process with status 2.
[[noreturn]] void usage_error(const CommandLineSpec &spec, std::string_view why);

CommandLine parse_command_line(const CommandLineSpec &spec, int argc, char **argv);

}  // namespace tallow
