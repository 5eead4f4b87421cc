// The C++ API's trainer: the perceptron as tallow_fit runs it, with the
// model it writes.
#include <cmath>
#include <exception>

#include "example_records.h"
#include "error_values.h"
#include "linear_model.h"
#include "model_records.h"
#include "number_format.h"
#include "perceptron.h"
#include "threads.h"
#include "tallow.hpp"
#include "training_check.h"

namespace tallow {

Result<Training> train(const ExampleSet &set, int32_t passes, const Options &options) {
  Training t;
  // What the caller's progress callback threw: it ends the training and,
  // once all it took is let go, leaves this call as itself.
  std::exception_ptr thrown;
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    const int32_t count = static_cast<int32_t>(set.size());
    const int32_t highest = set.highest_feature();
    const TrainingSet examples{set.documents(), set.labels(), count};
    if (auto failure = check_training_values(examples, "")) return failure;
    auto s = std::make_unique<ModelFile::Storage>();
    const std::size_t n = static_cast<std::size_t>(highest < 0 ? 0 : highest);
    Document *w = static_cast<Document *>(s->blocks.allocate(sizeof(Document)));
    init_w_in(w, static_cast<FeaturePair *>(s->blocks.allocate((n + 1) * sizeof(FeaturePair))),
              highest);
    init_model_in(&s->model, w,
                  static_cast<Document **>(s->blocks.allocate(2 * sizeof(Document *))),
                  static_cast<double *>(s->blocks.allocate(2 * sizeof(double))), highest, count);

    const unsigned threads = thread_count(options.threads);
    const double radius = data_radius_from_norms(examples, threads);
    Perceptron perceptron(examples, w->features, highest, radius, Perceptron::kLeastRoom, threads);
    const uint64_t total = passes > 0 ? static_cast<uint64_t>(passes) : 0;
    int32_t run = 0;
    try {
      run = perceptron.train(passes, [&](int32_t done) {
        if (!options.progress) return;
        try {
          options.progress("training", static_cast<uint64_t>(done), total);
        } catch (...) {
          thrown = std::current_exception();
          throw;
        }
      });
    } catch (...) {
      if (!thrown) throw;  // the library's own (std::bad_alloc)
      return std::nullopt;
    }
    t.examples = count;
    t.radius = radius;
    t.errors = perceptron.errors();
    t.error_percent = percent(t.errors, count);
    t.passes_run = run;
    t.bias = perceptron.bias();
    s->model.b = -t.bias;
    t.weights.resize(n);
    for (std::size_t f = 0; f < n; ++f) t.weights[f] = w->features[f].value;
    t.model = ModelFile(std::move(s));
    return std::nullopt;
  });
  if (thrown) std::rethrow_exception(thrown);
  if (error) return std::move(*error);
  return t;
}

}  // namespace tallow
