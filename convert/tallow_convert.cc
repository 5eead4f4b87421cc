// tallow_convert: rewrites an example file or a model file in the other form
// (text or binary), or in the form that --to names.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binary_examples.h"
#include "binary_model.h"
#include "byte_source.h"
#include "command_line.h"
#include "example_check.h"
#include "error_report.h"
#include "header_scan.h"
#include "either_form_model.h"
#include "program_input.h"
#include "program_main.h"
#include "progress_line.h"
#include "threads.h"
#include "text_example_reader.h"
#include "text_example_writer.h"
#include "text_model.h"

namespace {

using tallow::die;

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

enum class Form { unset, text, binary };

Form parse_form(std::string_view word) {
  if (word == "text") return Form::text;
  if (word == "binary") return Form::binary;
  tallow::usage_error(kCommandLine, "--to takes text or binary");
}

void check(const std::optional<tallow::Error> &failure) {
  if (failure) die(*failure);
}

// The form to write: the one --to names, else the one the input is not in.
bool writes_binary(Form to, bool input_binary) {
  return to == Form::unset ? !input_binary : to == Form::binary;
}

// The output by name, or standard output for "-": written through the open
// descriptor (at its offset, appending where it appends), and named
// "standard output" in messages. write(path) writes it and returns its failure.
template <typename Write>
void write_output(const char *output, Write write) {
  if (!tallow::is_standard_stream(output)) {
    check(write(output));
    return;
  }
  if (auto failure = write("/dev/stdout")) {
    // What failed there is standard output, whatever path reached it.
    if (failure->kind == tallow::ErrorKind::io) failure->file = "standard output";
    die(*failure);
  }
}

void convert_model(tallow::ByteSource &source, const std::string &name, Form to,
                   const char *output) {
  tallow::ModelRecords records;
  const Model &model = records.model;
  bool binary = false;
  // The reader refuses any damage (a pair that doesn't parse, say): a
  // damaged model is not written out as if it were whole.
  check(tallow::read_model(source, name, records, binary));
  const bool to_binary = writes_binary(to, binary);
  write_output(output, [&](const char *path) {
    return to_binary ? tallow::write_binary_model(path, model) : tallow::write_text_model(path, model);
  });
}

void convert_examples(tallow::ByteSource &source, const std::string &name, Form to,
                      const char *output) {
  const bool binary = tallow::is_binary_example_header(source);
  if (source.error()) die(tallow::file_failure(name, source.error()));
  tallow::ExampleRecords set;
  std::vector<int32_t> pair_counts;
  // On a terminal, a line of progress on standard error while a text file
  // is read.
  tallow::ProgressLine progress;
  tallow::ReadEvents events;
  events.joined = [&](int64_t, uint64_t bytes, uint64_t total) {
    progress.show("reading", bytes, total);
    return true;
  };
  tallow::BinaryReading how;
  how.threads = tallow::default_threads();
  how.pair_counts = &pair_counts;
  check(binary ? tallow::read_binary_examples(source, name, set, how)
               : tallow::read_text_examples(source, name, set, tallow::default_threads(),
                                            tallow::kTextChunkBytes, events));
  progress.erase();
  // A compressed input is read to its end, so that a damaged end is found.
  if (binary && !source.finish()) die(tallow::file_failure(name, source.error()));
  const bool to_binary = writes_binary(to, binary);
  check(tallow::check_examples_writable(set.docs, set.labels, set.count,
                                        binary ? &pair_counts : nullptr, !to_binary, name));
  write_output(output, [&](const char *path) {
    return to_binary ? tallow::write_binary_examples(path, set.docs, set.labels, set.count)
                     : tallow::write_text_examples(path, set.docs, set.labels, set.count);
  });
}

int run(int argc, char **argv) {
  const tallow::CommandLine line = tallow::parse_command_line(kCommandLine, argc, argv);
  const Form to = line.option_value ? parse_form(line.option_value) : Form::unset;
  tallow::ByteSource source;
  check(tallow::open_input(source, line.first));
  const std::string name = tallow::input_name(line.first);
  // A look at the first line, which the reader then reads on: a pipe works
  // as well as a file. Any word after the header's words makes it a model
  // file, and the model reader judges the word.
  const bool model = tallow::scan_header(source, "Orvalinde Version", 1).matched;
  if (source.error()) die(tallow::file_failure(name, source.error()));
  if (model) {
    convert_model(source, name, to, line.second);
  } else {
    convert_examples(source, name, to, line.second);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return tallow::program_main(run, argc, argv); }
