/*
 * Walks argv once from left to right, sorting arguments into the option's value and two
 * positionals. Help and version exit as soon as they are reached, and wrong arguments exit through
 * usage_error, so parse_command_line returns only with both positionals set. The pointers it
 * returns point into argv, not to copies.
 */
#include "command_line.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tallow {

const char *version() { return TALLOW_VERSION; }

void usage_error(const CommandLineSpec &spec, std::string_view why) {
  // The precision bounds the print, since a string_view need not end in NUL.
  std::fprintf(stderr, "%s: %.*s\n\n%s", spec.program, static_cast<int>(why.size()), why.data(),
               spec.usage);
  std::exit(2);
}

namespace {

// Standard output, checked: a --help or --version that could not be printed
// is no success.
[[noreturn]] void print_and_exit(const std::string &text) {
  std::fputs(text.c_str(), stdout);
  std::exit(std::fflush(stdout) != 0 || std::ferror(stdout) ? 1 : 0);
}

}  // namespace

CommandLine parse_command_line(const CommandLineSpec &spec, int argc, char **argv) {
  CommandLine c;
  int positional = 0;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_done && (arg == "--help" || arg == "-h")) {
      print_and_exit(spec.usage);
    } else if (!options_done && arg == "--version") {
      print_and_exit(std::string(spec.program) + " " + version() + "\n");
    } else if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg == spec.option) {
      if (i + 1 >= argc) usage_error(spec, spec.option_needs);
      // Takes the next argument whatever it looks like, even with a leading dash; a repeated
      // option overwrites the earlier value.
      c.option_value = argv[++i];
    } else if (!options_done && arg.size() > spec.option.size() && arg.starts_with(spec.option) &&
               arg[spec.option.size()] == '=') {
      // For "--to=text" the option's size is 4, so the value starts at index 5; "--to=" gives an
      // empty string, not null.
      c.option_value = argv[i] + spec.option.size() + 1;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      usage_error(spec, "unknown option " + std::string(arg));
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
