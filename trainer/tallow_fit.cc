// tallow_fit: learns a linear rule with the perceptron from an example file
// and stores it as a text model file.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <new>

#include "error_report.h"
#include "fileio.h"
#include "iteration_count.h"
#include "linear_model.h"
#include "number_format.h"
#include "perceptron.h"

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

  Document *docs = nullptr;
  double *labels = nullptr;
  int32_t highest = 0, count = 0;
  ORVL_read_documents(argv[1], &docs, &labels, &highest, &count);

  // The weight vector and the model live until the process ends, where the
  // leak checker sees them.
  static Document *w = static_cast<Document *>(my_mallocIO(sizeof(Document)));
  init_w(w, highest);
  static Model *model = static_cast<Model *>(my_mallocIO(sizeof(Model)));
  init_model(model, w, highest, count);

  const tallow::TrainingSet set{docs, labels, count};
  const double radius = tallow::data_radius(set);

  char number[tallow::kFormattedMax + 1];
  print_line("", tallow::format_integer(number, count), number, " Documents in train set.\n");
  print_line("Value of R is: ", tallow::format_fixed(number, radius, 2, 5), number, "\n");

  tallow::Perceptron perceptron(set, w->features, highest, radius);
  perceptron.train(iterations);
  const int32_t errors = perceptron.errors();
  model->b = perceptron.bias();
  // 0/0 for an empty set: shown as NaN.
  const double percent =
      count == 0 ? std::numeric_limits<double>::quiet_NaN()
                 : static_cast<double>(static_cast<long double>(errors) * 100.0L /
                                       static_cast<long double>(count));
  print_line("Result has training error: ", tallow::format_fixed(number, percent, 2, 5), number,
             "%\n");
  std::fflush(stdout);

  model->b = -model->b;
  ORVL_write_model(argv[2], model, 0);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    tallow::die(tallow::out_of_memory_error());
  }
}
