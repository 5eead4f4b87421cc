// tallow_convert: rewrites an example file or a model file in the other form
// (text or binary), or in the form that --to names.
#include <string>
#include <string_view>

#include "command_line.h"
#include "fileio_messages.hpp"
#include "program_input.h"
#include "program_main.h"
#include "progress_line.h"
#include "tallow.hpp"

namespace {

using tallow::exit_with_error;

constexpr const char *kUsage =
    "usage: tallow_convert [--to text|binary] INPUT OUTPUT\n"
    "\n"
    "Rewrites an example file or a model file (text or binary, told apart by its\n"
    "first line) in the other form, or in the form that --to names. INPUT - is\n"
    "standard input, OUTPUT - standard output.\n"
    "\n"
    "  --to text|binary   form of OUTPUT (default: the form INPUT is not in)\n"
    "  -h, --help         print this text\n"
    "  --version          print the version\n";

const tallow::CommandLineSpec kCommandLine{"tallow_convert", kUsage, "--to", "--to needs a form",
                                           "INPUT and OUTPUT are needed"};

tallow::Form parse_form(std::string_view word) {
  if (word == "text") return tallow::Form::text;
  if (word == "binary") return tallow::Form::binary;
  tallow::usage_error(kCommandLine, "--to takes text or binary");
}

int run(int argc, char **argv) {
  const tallow::CommandLine line = tallow::parse_command_line(kCommandLine, argc, argv);
  tallow::Conversion conversion;
  if (line.option_value) conversion.to = parse_form(line.option_value);
  conversion.input_name = tallow::input_name(line.first);
  if (tallow::is_standard_stream(line.first)) {
    conversion.input_fd = 0;
  } else {
    conversion.input = line.first;
  }
  // Standard output is written through the open descriptor (at its offset,
  // appending where it appends), and named so in messages.
  if (tallow::is_standard_stream(line.second)) {
    conversion.output = "/dev/stdout";
    conversion.output_name = "standard output";
  } else {
    conversion.output = line.second;
  }
  // On a terminal, a line of progress on standard error while a text
  // example file is read.
  tallow::ProgressLine progress;
  tallow::Options options;
  options.progress = progress.callback();
  // The first line tells a model file from an example file, and the
  // conversion reads on from there: a pipe works as well as a file. Any
  // damage is refused (a model's pair that doesn't parse, say), and so is
  // a set the output form can't give back whole, as the input's error,
  // before anything is written.
  const tallow::Status converted = tallow::convert(conversion, options);
  progress.erase();
  if (!converted) exit_with_error(converted.error());
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return tallow::program_main(run, argc, argv); }
