// The C++ API's trainer: the perceptron as tallow_fit runs it, with the
// model it writes.
#include <exception>

#include "csr_rows.h"
#include "error_values.h"
#include "example_records.h"
#include "format.hpp"
#include "tallow.hpp"
#include "training_run.h"

namespace tallow {

Result<Training> train(const ExampleSet &set, int32_t passes, const Options &options) {
  return train(set, passes, options, TrainingOptions{});
}

namespace {

// The training of train(), on a run that make_run(options.threads) makes
// of the `count` examples of the highest feature number `highest`.
template <typename MakeRun>
Result<Training> train_on(int32_t count, int32_t highest, int32_t passes, const Options &options,
                          const TrainingOptions &how, MakeRun make_run) {
  Training t;
  // What the caller's progress callback or step hook threw: it ends the
  // training and, once all it took is let go, leaves this call as itself.
  std::exception_ptr thrown;
  auto call_caller = [&](auto &&callback) {
    try {
      callback();
    } catch (...) {
      thrown = std::current_exception();
      throw;
    }
  };
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    TrainingRun run = make_run();
    TrainingHooks hooks;
    const uint64_t total = passes > 0 ? static_cast<uint64_t>(passes) : 0;
    if (options.progress) {
      hooks.after_pass = [&](int32_t done) {
        call_caller([&] { options.progress("training", static_cast<uint64_t>(done), total); });
      };
    }
    if (how.after_step) {
      hooks.after_step = [&](TrainingStep step, const TrainingFigures &f) {
        t.examples = f.examples;
        t.radius = f.radius;
        t.passes_run = f.passes_run;
        if (step == TrainingStep::error_count) {
          t.errors = f.errors;
          t.error_percent = percent(t.errors, count);
        }
        call_caller([&] { how.after_step(step, t); });
      };
    }
    Result<TrainingFigures> figures = [&]() -> Result<TrainingFigures> {
      try {
        return run.run(passes, hooks);
      } catch (...) {
        if (!thrown) throw;  // the library's own (std::bad_alloc)
        return Error{};
      }
    }();
    if (thrown) return std::nullopt;
    if (!figures) return std::move(figures).error();
    t.examples = figures->examples;
    t.radius = figures->radius;
    t.errors = figures->errors;
    t.error_percent = percent(t.errors, count);
    t.passes_run = figures->passes_run;
    t.bias = figures->bias;
    if (how.lean) {
      t.model = run.model(TrainingRun::Names::trained);
      return std::nullopt;
    }
    // Read before the model names the weights; a weight that training never
    // set reads as 0 from a page that stays unwritten until then.
    const std::size_t n = static_cast<std::size_t>(highest < 0 ? 0 : highest);
    t.weights.resize(n);
    const FeaturePair *w = run.weight_list();
    for (std::size_t f = 0; f < n; ++f) t.weights[f] = w[f].value;
    // The model holds the dense vector, as it always has: the binary model
    // writer and Python's support_vectors hand on every pair of it.
    t.model = run.model(TrainingRun::Names::every);
    return std::nullopt;
  });
  if (thrown) std::rethrow_exception(thrown);
  if (error) return std::move(*error);
  return t;
}

}  // namespace

Result<Training> train(const ExampleSet &set, int32_t passes, const Options &options,
                       const TrainingOptions &how) {
  const int32_t count = static_cast<int32_t>(set.size());
  const int32_t highest = set.highest_feature();
  return train_on(count, highest, passes, options, how, [&] {
    return TrainingRun(ExampleRecordsView{set.documents(), set.labels(), count}, highest,
                       set.nonzeros(), how.name, options.threads);
  });
}

Result<Training> train(const CsrRows &rows, const double *labels, int32_t passes,
                       const Options &options, const TrainingOptions &how) {
  if (!rows.canonical() || rows.storage().norm_sq.size() != rows.size()) {
    return invalid_argument_error(
        "training needs rows made for training whose columns strictly increase");
  }
  const CsrRowsStorage &s = rows.storage();
  const int32_t count = static_cast<int32_t>(rows.size());
  return train_on(count, s.highest, passes, options, how, [&] {
    return s.with_view(labels, [&](const auto &view) {
      return TrainingRun(view, s.highest, s.nonzeros, how.name, options.threads);
    });
  });
}

}  // namespace tallow
