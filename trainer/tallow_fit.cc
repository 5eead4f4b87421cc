// tallow_fit: learns a linear rule with the perceptron from an example file
// and stores it as a text model file.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fileio.h"
#include "fileio_messages.hpp"
#include "format.hpp"
#include "iteration_count.h"
#include "program_main.h"
#include "progress_line.h"
#include "tallow.hpp"

namespace {

void print_help(const char *name) {
  std::printf("\ntallow_fit learner\n");
  std::printf("   usage: %s example_file model_file iterations\n\n", name);
  std::printf("Arguments:\n");
  std::printf("         example_file -> file with training data.\n");
  std::printf("         model_file   -> file to store learned decision rule in.\n");
  std::printf("         iterations   -> number of iterations to run for.\n");
}

void print_line(const char *before, char *number_end, char *number, const char *after) {
  *number_end = '\0';
  std::printf("%s%s%s", before, number, after);
}

// The report is output like any file: a write or the close of standard
// output that fails ends the program with the message and status 1.
void check_standard_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    tallow::exit_with_error(tallow::io_error("standard output", errno));
  }
}

void close_standard_output() {
  check_standard_output();
  if (::close(STDOUT_FILENO) != 0) {
    tallow::exit_with_error(tallow::io_error("standard output", errno));
  }
}

// TALLOW_STREAMING=always reads every set again for each pass, =never holds
// every set in memory; unset (or anything else), a set is streamed only
// where it would not fit. The setting is there for tests and benchmarks.
tallow::TrainingOptions::Streaming streaming_setting() {
  const char *setting = std::getenv("TALLOW_STREAMING");
  if (setting != nullptr && std::strcmp(setting, "always") == 0)
    return tallow::TrainingOptions::Streaming::always;
  if (setting != nullptr && std::strcmp(setting, "never") == 0)
    return tallow::TrainingOptions::Streaming::never;
  return tallow::TrainingOptions::Streaming::automatic;
}

int run(int argc, char **argv) {
  if (argc != 4) {
    print_help(argc > 0 ? argv[0] : "tallow_fit");
    return 1;
  }
  int32_t iterations = 1;
  if (tallow::scan_iteration_count(argv[3], &iterations) == 0) {
    std::fprintf(stderr, "Error: Can't parse number of iterations '%s'\n", argv[3]);
    return 1;
  }

  // On a terminal, a line of progress on standard error while the file is
  // read and the passes run; it is gone before each report line.
  tallow::ProgressLine progress;
  tallow::Options options;
  options.progress = progress.callback();
  char number[tallow::kFormattedMax + 1];
  // The report comes as the steps end; its last line, and a lost report,
  // before the rule becomes a model, so that a failed run leaves the model
  // file that was there.
  tallow::TrainingOptions how;
  how.name = argv[1];
  how.streaming = streaming_setting();
  // Only the weights that training set are named in the model, and the
  // weight list is not copied.
  how.lean = true;
  // Whether a report line has gone out: a run that has told anything can't
  // be begun again another way.
  bool reported = false;
  how.after_step = [&](tallow::TrainingStep step, const tallow::Training &t) {
    reported = true;
    if (step == tallow::TrainingStep::radius) {
      progress.erase();
      print_line("", tallow::format_integer(number, t.examples), number,
                 " Documents in train set.\n");
      print_line("Value of R is: ", tallow::format_fixed(number, t.radius, 2, 5), number, "\n");
    } else if (step == tallow::TrainingStep::set_up) {
      std::fflush(stdout);
    } else if (step == tallow::TrainingStep::passes) {
      progress.erase();
    } else if (step == tallow::TrainingStep::error_count) {
      // 0/0 for an empty set: shown as NaN.
      print_line("Result has training error: ", tallow::format_fixed(number, t.error_percent, 2, 5),
                 number, "%\n");
      check_standard_output();
    }
  };
  // The model lives until the process ends, as the set does.
  static tallow::Training trained;
  tallow::Result<bool> streamed = tallow::trains_streamed(argv[1], options, how);
  if (!streamed) tallow::exit_with_error(streamed.error());
  bool stream = *streamed;
  if (!stream) {
    // The set goes once it is trained on: the model holds only the weights,
    // and under a tight cap its writer needs the room.
    tallow::ExampleSet examples;
    // The file's size tells only the set's own bytes; under a cap on the
    // address space the reading threads' stacks and the program's own
    // mappings count too. A set that can't be had in memory after all is
    // streamed where the setting leaves that open, as long as nothing of
    // the run has been reported.
    const bool may_stream = how.streaming == tallow::TrainingOptions::Streaming::automatic;
    auto no_room = [&](const tallow::Error &e) {
      return may_stream && e.kind == tallow::ErrorKind::out_of_memory && !reported;
    };
    tallow::Result<tallow::ExampleSet> read = tallow::read_examples(argv[1], options);
    if (read) {
      examples = std::move(read).value();
      progress.erase();
      tallow::Result<tallow::Training> run = tallow::train(examples, iterations, options, how);
      if (run) {
        trained = std::move(run).value();
      } else if (no_room(run.error())) {
        examples = tallow::ExampleSet();
        how.streaming = tallow::TrainingOptions::Streaming::always;
        stream = true;
      } else {
        tallow::exit_with_error(run.error());
      }
    } else if (no_room(read.error())) {
      how.streaming = tallow::TrainingOptions::Streaming::always;
      stream = true;
    } else {
      tallow::exit_with_error(read.error());
    }
  }
  if (stream) {
    // A set larger than this process may have is read again for each pass.
    tallow::Result<tallow::Training> run = tallow::train_file(argv[1], iterations, options, how);
    if (!run) tallow::exit_with_error(run.error());
    trained = std::move(run).value();
  }
  ORVL_write_model(argv[2], &trained.model.model(), 0);
  close_standard_output();
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return tallow::program_main(run, argc, argv); }
