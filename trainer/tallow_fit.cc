// tallow_fit: learns a linear rule with the perceptron from an example file
// and stores it as a text model file.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "fileio.h"
#include "iteration_count.h"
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

// The weight vector: a dense list (1, 0), ..., (highest, 0) and its terminator.
void init_w(Document *w, int32_t highest) {
  const std::size_t n = static_cast<std::size_t>(highest < 0 ? 0 : highest);
  w->index = 0;
  w->qid = 0;
  w->cost = 1.0;
  w->norm_sq = 0.0;
  w->features = static_cast<FeaturePair *>(my_mallocIO((n + 1) * sizeof(FeaturePair)));
  for (std::size_t f = 0; f < n; ++f) w->features[f] = FeaturePair{static_cast<int32_t>(f + 1), 0.0f};
  w->features[n] = FeaturePair{0, 0.0f};
}

// A linear model with the weight vector as its one support vector.
void init_model(Model *model, Document *w, int32_t highest, int32_t count) {
  std::memset(model, 0, sizeof *model);
  model->sv_count = 2;
  model->b = 0.0;
  model->support_vectors = static_cast<Document **>(my_mallocIO(2 * sizeof(Document *)));
  model->support_vectors[0] = nullptr;
  model->support_vectors[1] = w;
  model->alphas = static_cast<double *>(my_mallocIO(2 * sizeof(double)));
  model->alphas[0] = 0.0;
  model->alphas[1] = 1.0;
  model->highest_feature = highest;
  model->doc_count = count;
  model->kernel.kernel_type = 0;
  model->kernel.param_d = 1;
  model->kernel.param_g = 1.0;
  model->kernel.param_s = 0.0;
  model->kernel.param_r = 0.0;
  std::strcpy(model->kernel.param_u, "empty");
}

void print_line(const char *before, char *number_end, char *number, const char *after) {
  *number_end = '\0';
  std::printf("%s%s%s", before, number, after);
}

}  // namespace

int main(int argc, char **argv) {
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

  Document *w = static_cast<Document *>(my_mallocIO(sizeof(Document)));
  init_w(w, highest);
  Model *model = static_cast<Model *>(my_mallocIO(sizeof(Model)));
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
