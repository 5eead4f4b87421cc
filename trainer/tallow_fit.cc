// tallow_fit: learns a linear rule with the perceptron from an example file
// and stores it as a text model file.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "error_report.h"
#include "fileio.h"
#include "iteration_count.h"
#include "linear_model.h"
#include "number_format.h"
#include "perceptron.h"
#include "program_main.h"
#include "progress_line.h"
#include "tallow.hpp"
#include "training_check.h"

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
    tallow::die(tallow::file_failure("standard output", errno));
  }
}

void close_standard_output() {
  check_standard_output();
  if (::close(STDOUT_FILENO) != 0) {
    tallow::die(tallow::file_failure("standard output", errno));
  }
}

// "<file>: highest feature number H needs a weight list of S, more than
// this process can have", S in bytes below a kibibyte and in KiB, MiB, GiB
// or TiB with one decimal above.
void print_no_room(const char *file, int32_t highest) {
  char number[tallow::kFormattedMax + 1];
  *tallow::format_integer(number, highest) = '\0';
  std::string size;
  const uint64_t bytes = weight_list_bytes(highest);
  char digits[tallow::kFormattedMax + 1];
  if (bytes < 1024) {
    char *end = tallow::format_integer(digits, static_cast<long long>(bytes));
    size.assign(digits, end);
    size += " bytes";
  } else {
    static const char *const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    long double scaled = static_cast<long double>(bytes) / 1024.0L;
    int unit = 0;
    for (; unit < 3 && scaled >= 1024.0L; ++unit) scaled /= 1024.0L;
    char *end = tallow::format_fixed(digits, static_cast<double>(scaled), 1);
    size.assign(digits, end);
    size += ' ';
    size += kUnits[unit];
  }
  std::fprintf(stderr,
               "%s: highest feature number %s needs a weight list of %s, more than this process "
               "can have\n",
               file, number, size.c_str());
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
  // The set lives until the process ends, as the library's records do.
  static tallow::ExampleSet examples;
  {
    tallow::Result<tallow::ExampleSet> read = tallow::read_examples(argv[1], options);
    if (!read) tallow::die(read.error());
    examples = std::move(read).value();
  }
  progress.erase();
  const Document *docs = examples.documents();
  const double *labels = examples.labels();
  const int32_t highest = examples.highest_feature();
  const int32_t count = static_cast<int32_t>(examples.size());
  const tallow::TrainingSet set{docs, labels, count};
  if (auto failure = tallow::check_training_values(set, argv[1])) tallow::die(*failure);

  // The weight list is dense however sparse the examples are: said plainly,
  // before anything is allocated, when the process can't have it. Only the
  // weights that training sets are ever written. The weight vector and the
  // model live until the process ends, where the leak checker sees them.
  static Document weights;

  Document *w = &weights;
  if (!init_w_unnamed(w, highest, examples.nonzeros())) {
    print_no_room(argv[1], highest);
    return 1;
  }
  static Model *model = static_cast<Model *>(my_mallocIO(sizeof(Model)));
  init_model(model, w, highest, count);

  const double radius = tallow::data_radius_from_norms(set);

  char number[tallow::kFormattedMax + 1];
  print_line("", tallow::format_integer(number, count), number, " Documents in train set.\n");
  print_line("Value of R is: ", tallow::format_fixed(number, radius, 2, 5), number, "\n");

  tallow::Perceptron perceptron(set, w->features, highest, radius);
  std::fflush(stdout);
  perceptron.train(iterations, [&](int32_t done) {
    progress.show("training", static_cast<uint64_t>(done),
                  iterations > 0 ? static_cast<uint64_t>(iterations) : 0);
  });
  progress.erase();
  const int32_t errors = perceptron.errors();
  model->b = perceptron.bias();
  name_weights(w, highest, docs, count, examples.nonzeros());
  // 0/0 for an empty set: shown as NaN.
  const double percent = tallow::percent(errors, count);
  print_line("Result has training error: ", tallow::format_fixed(number, percent, 2, 5), number,
             "%\n");
  // A lost report fails the run before the model is written, so that a
  // failed run leaves the model file that was there.
  check_standard_output();

  model->b = -model->b;
  ORVL_write_model(argv[2], model, 0);
  close_standard_output();
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return tallow::program_main(run, argc, argv); }
