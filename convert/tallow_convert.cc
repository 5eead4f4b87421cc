// tallow_convert: rewrites an example file or a model file in the other form
// (text or binary), or in the form that --to names.
#include <optional>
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

void check(const tallow::Status &status) {
  if (!status) exit_with_error(status.error());
}

// The form to write: the one --to names, else the one the input is not in.
tallow::Form output_form(std::optional<tallow::Form> to, tallow::Form input) {
  if (to) return *to;
  return input == tallow::Form::binary ? tallow::Form::text : tallow::Form::binary;
}

// The output by name, or standard output for "-": written through the open
// descriptor (at its offset, appending where it appends), and named
// "standard output" in messages. write(path) writes it and returns its status.
template <typename Write>
void write_output(const char *output, Write write) {
  if (!tallow::is_standard_stream(output)) {
    check(write(output));
    return;
  }
  tallow::Status written = write("/dev/stdout");
  if (written) return;
  // What failed there is standard output, whatever path reached it.
  const tallow::Error &failure = written.error();
  if (failure.kind == tallow::ErrorKind::io) {
    exit_with_error(tallow::io_error("standard output", failure.sys_errno));
  }
  exit_with_error(failure);
}

int run(int argc, char **argv) {
  const tallow::CommandLine line = tallow::parse_command_line(kCommandLine, argc, argv);
  std::optional<tallow::Form> to;
  if (line.option_value) to = parse_form(line.option_value);
  const std::string name = tallow::input_name(line.first);
  // On a terminal, a line of progress on standard error while a text
  // example file is read.
  tallow::ProgressLine progress;
  tallow::Options options;
  options.progress = progress.callback();
  // The first line tells a model file from an example file, and the reader
  // reads on from there: a pipe works as well as a file. The readers refuse
  // any damage (a model's pair that doesn't parse, say): a damaged file is
  // not written out as if it were whole.
  tallow::Result<tallow::ModelOrExamples> read =
      tallow::is_standard_stream(line.first) ? tallow::read_model_or_examples_fd(0, name, options)
                                             : tallow::read_model_or_examples(line.first, options);
  if (!read) exit_with_error(read.error());
  progress.erase();
  const tallow::Form form = output_form(to, read->form);
  if (read->is_model()) {
    const tallow::ModelFile &model = read->model();
    write_output(line.second,
                 [&](const char *path) { return tallow::write_model(path, model, form); });
  } else {
    // A set the output form can't give back whole is refused, as the
    // input's error, before anything is written.
    const tallow::ExampleSet &set = read->examples();
    write_output(line.second,
                 [&](const char *path) { return tallow::rewrite_examples(path, set, form, name); });
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return tallow::program_main(run, argc, argv); }
