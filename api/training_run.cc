/*
 * Runs one training sequence over whichever source the constructor was given: a view of rows in
 * memory, held in the variant set_, or a block reader, held in blocks_. run() picks the path from
 * that, and both paths fill the same members, figures_ and weights_, calling the hooks around each
 * step. model() then turns those members into a ModelFile and takes the weight list with it, so it
 * has to follow a successful run(). Until that handover the destructor owns the list, which also
 * covers a run that fails or throws midway.
 */
#include "training_run.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "error_values.h"
#include "format.hpp"
#include "linear_model.h"
#include "model_records.h"
#include "streamed_training.h"
#include "threads.h"
#include "training_check.h"

namespace tallow {
namespace {

// S of the message: "N bytes", or one decimal of the largest unit up to TiB.
std::string size_text(uint64_t bytes) {
  char digits[kFormattedMax + 1];
  if (bytes < 1024) {
    char *end = format_integer(digits, static_cast<long long>(bytes));
    return std::string(digits, end) + " bytes";
  }
  static const char *const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  long double scaled = static_cast<long double>(bytes) / 1024.0L;
  int unit = 0;
  // Stops at the last unit, so larger sizes just get a larger number of TiB. 5368709120 bytes
  // starts as 5242880 KiB, is divided twice more, and prints as "5.0 GiB".
  for (; unit < 3 && scaled >= 1024.0L; ++unit) scaled /= 1024.0L;
  char *end = format_fixed(digits, static_cast<double>(scaled), 1);
  return std::string(digits, end) + ' ' + kUnits[unit];
}

void call(const TrainingHooks::StepHook &hook, TrainingStep step, const TrainingFigures &f) {
  // Hooks are optional, and calling an empty std::function would throw std::bad_function_call.
  if (hook) hook(step, f);
}

}  // namespace

Error no_room_for_weights(const std::string &name, int32_t highest) {
  char number[kFormattedMax + 1];
  char *end = format_integer(number, highest);
  Error e;
  e.kind = ErrorKind::out_of_memory;
  // Set by hand, since the refusal need not come from a system call that left errno behind.
  e.sys_errno = ENOMEM;
  e.message = "highest feature number " + std::string(number, end) + " needs a weight list of " +
              size_text(weight_list_bytes(highest)) + ", more than this process can have";
  e.file = name;
  return e;
}

TrainingRun::TrainingRun(const ExampleRecordsView &set, int32_t highest, std::size_t pairs,
                         std::string name, unsigned threads)
    : set_(set),
      highest_(highest),
      pairs_(pairs),
      name_(std::move(name)),
      threads_(thread_count(threads)) {}

// The set's size isn't known yet: the empty view and the zeros hold the places until
// run_over_blocks has surveyed the blocks.
TrainingRun::TrainingRun(ExampleBlocks &blocks, std::string name, unsigned threads)
    : set_{ExampleRecordsView{nullptr, nullptr, 0}},
      blocks_(&blocks),
      highest_(0),
      pairs_(0),
      name_(std::move(name)),
      threads_(thread_count(threads)) {}

TrainingRun::TrainingRun(const CsrRowsView<float> &set, int32_t highest, std::size_t pairs,
                         std::string name, unsigned threads)
    : set_(set),
      highest_(highest),
      pairs_(pairs),
      name_(std::move(name)),
      threads_(thread_count(threads)) {}

TrainingRun::TrainingRun(const CsrRowsView<double> &set, int32_t highest, std::size_t pairs,
                         std::string name, unsigned threads)
    : set_(set),
      highest_(highest),
      pairs_(pairs),
      name_(std::move(name)),
      threads_(thread_count(threads)) {}

// After model() the pointer is null, and free does nothing with it.
TrainingRun::~TrainingRun() { std::free(weights_.features); }

Result<TrainingFigures> TrainingRun::run(int32_t passes, const TrainingHooks &hooks) {
  // Has to be asked first: with blocks, set_ holds only an empty view, and visiting it would train
  // on no examples.
  if (blocks_ != nullptr) return run_over_blocks(passes, hooks);
  return std::visit([&](const auto &set) { return run_on(set, passes, hooks); }, set_);
}

template <typename Rows>
Result<TrainingFigures> TrainingRun::run_on(const Rows &set, int32_t passes,
                                            const TrainingHooks &hooks) {
  if (auto failure = check_training_values(set, name_)) return std::move(*failure);
  // The weight list is dense however sparse the examples are: said plainly,
  // before anything is allocated, when the process can't have it. It comes
  // zeroed, and only the weights that training sets are ever written.
  if (!init_w_unnamed(&weights_, highest_, pairs_)) return no_room_for_weights(name_, highest_);

  // A reference to the member, so each hook sees the figures so far and model() finds the bias
  // later.
  TrainingFigures &f = figures_;
  f.examples = set.count;
  call(hooks.before_step, TrainingStep::radius, f);
  f.radius = data_radius_from_norms(set, threads_);
  call(hooks.after_step, TrainingStep::radius, f);

  call(hooks.before_step, TrainingStep::set_up, f);
  // Its blocks go as soon as the error count is in.
  BasicPerceptron<Rows> perceptron(set, weights_.features, highest_, f.radius,
                                   Perceptron::kLeastRoom, threads_);
  call(hooks.after_step, TrainingStep::set_up, f);

  call(hooks.before_step, TrainingStep::passes, f);
  f.passes_run = perceptron.train(passes, hooks.after_pass);
  call(hooks.after_step, TrainingStep::passes, f);

  call(hooks.before_step, TrainingStep::error_count, f);
  // Counted after the passes, because it judges the final weights and bias.
  f.errors = perceptron.errors();
  call(hooks.after_step, TrainingStep::error_count, f);
  // The weights are already in weights_, but the bias has to be copied out before the perceptron
  // goes out of scope.
  f.bias = perceptron.bias();
  f.kernel = perceptron.kernel();
  return f;
}

Result<TrainingFigures> TrainingRun::run_over_blocks(int32_t passes, const TrainingHooks &hooks) {
  BlockSurvey survey;
  // Comes before the weight list because the list's length depends on the highest feature number,
  // which only this pass finds.
  if (auto failure = survey_blocks(*blocks_, name_, threads_, survey)) return std::move(*failure);
  // Only the count is real here; model() reads it from set_ and, with blocks, never visits the
  // rows.
  set_ = ExampleRecordsView{nullptr, nullptr, survey.count};
  highest_ = survey.highest;
  pairs_ = survey.pairs;
  if (!init_w_unnamed(&weights_, highest_, pairs_)) return no_room_for_weights(name_, highest_);

  TrainingFigures &f = figures_;
  f.examples = survey.count;
  // R came with the first pass.
  call(hooks.before_step, TrainingStep::radius, f);
  // The hooks around this step enclose just an assignment: the time spent finding R falls before
  // the first hook.
  f.radius = survey.radius;
  call(hooks.after_step, TrainingStep::radius, f);

  call(hooks.before_step, TrainingStep::set_up, f);
  Perceptron perceptron(weights_.features, highest_, f.radius, Perceptron::kLeastRoom, threads_);
  call(hooks.after_step, TrainingStep::set_up, f);

  call(hooks.before_step, TrainingStep::passes, f);
  // On failure the closing hook isn't called, so a caller can't count on before_step and
  // after_step coming in pairs.
  if (auto failure =
          train_over_blocks(*blocks_, perceptron, passes, hooks.after_pass, f.passes_run)) {
    return std::move(*failure);
  }
  call(hooks.after_step, TrainingStep::passes, f);

  call(hooks.before_step, TrainingStep::error_count, f);
  if (auto failure = count_errors_over_blocks(*blocks_, perceptron, f.errors)) {
    return std::move(*failure);
  }
  call(hooks.after_step, TrainingStep::error_count, f);
  f.bias = perceptron.bias();
  f.kernel = perceptron.kernel();
  return f;
}

ModelFile TrainingRun::model(Names names) {
  auto s = std::make_unique<ModelFile::Storage>();
  auto *w = static_cast<Document *>(s->blocks.allocate(sizeof(Document)));
  // Two slots for one support vector, since the model's vectors and alphas are read from index 1.
  auto *vectors = static_cast<Document **>(s->blocks.allocate(2 * sizeof(Document *)));
  auto *alphas = static_cast<double *>(s->blocks.allocate(2 * sizeof(double)));
  if (names == Names::every) {
    name_every_weight(&weights_, highest_);
  } else if (blocks_ != nullptr) {
    // The set is not at hand: the weights that are not 0 are found in the
    // list itself.
    name_nonzero_weights(&weights_, highest_, pairs_);
  } else {
    // May put a shorter list in place of the dense one.
    std::visit([&](const auto &set) { name_weights(&weights_, highest_, set, pairs_); }, set_);
  }
  *w = weights_;
  // Cleared before adopt, which frees the list if it fails; a pointer left here would make the
  // destructor free it again.
  weights_.features = nullptr;
  s->blocks.adopt(w->features);  // frees it where that fails
  const int32_t count = std::visit([](const auto &set) { return set.count; }, set_);
  init_model_in(&s->model, w, vectors, alphas, highest_, count);
  // The model's rule subtracts b where the perceptron adds its bias: with a bias of 0.5, b is
  // -0.5, and a weighted sum of 2 gives 2.5.
  s->model.b = -figures_.bias;
  return ModelFile(std::move(s));
}

}  // namespace tallow
