#include "command_line.h"

#include <cstdio>
#include <cstdlib>

namespace tallow {

void usage_error(const CommandLineSpec &spec, const char *why) {
  std::fprintf(stderr, "%s: %s\n\n%s", spec.program, why, spec.usage);
  std::exit(2);
}

CommandLine parse_command_line(const CommandLineSpec &spec, int argc, char **argv) {
  CommandLine c;
  int positional = 0;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_done && arg == "--help") {
      std::fputs(spec.usage, stdout);
      std::exit(0);
    } else if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg == spec.option) {
      if (i + 1 >= argc) usage_error(spec, spec.option_needs);
      c.option_value = argv[++i];
    } else if (!options_done && arg.size() > spec.option.size() && arg.starts_with(spec.option) &&
               arg[spec.option.size()] == '=') {
      c.option_value = argv[i] + spec.option.size() + 1;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      usage_error(spec, "unknown option");
    } else if (positional == 0) {
      c.first = argv[i];
      ++positional;
    } else if (positional == 1) {
      c.second = argv[i];
      ++positional;
    } else {
      usage_error(spec, "too many arguments");
    }
  }
  if (positional != 2) usage_error(spec, spec.positionals_needed);
  return c;
}

}  // namespace tallow
