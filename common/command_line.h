// The command lines of the companion programs: one option that takes a
// value, two positional arguments, --help, and "--" to end the options.
#pragma once

#include <string_view>

namespace tallow {

struct CommandLineSpec {
  const char *program;       // name used in messages
  const char *usage;         // printed by --help (standard output, status 0)
  std::string_view option;   // e.g. "--to"; given as "--to VALUE" or "--to=VALUE"
  const char *option_needs;  // message when the option has no value
  const char *positionals_needed;  // message when there are not two positionals
};

struct CommandLine {
  const char *option_value = nullptr;  // null when the option is not given
  const char *first = nullptr;
  const char *second = nullptr;
};

// Wrong arguments print the reason and the usage text on standard error and
// end the process with status 2.
[[noreturn]] void usage_error(const CommandLineSpec &spec, const char *why);

CommandLine parse_command_line(const CommandLineSpec &spec, int argc, char **argv);

}  // namespace tallow
