// Training on a set in memory, the one way tallow_fit, the C++ API (and
// through it Python) and the load bench do it: the values are checked, the
// weight list is had where the process has room for it, then R, the
// perceptron's set-up, the passes and the error count, and at the end the
// rule as a model. Callers that report or time the steps do so through
// hooks; the order of the steps is kept here only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "example_blocks.h"
#include "perceptron.h"
#include "product_estimate.h"
#include "records.h"
#include "tallow.hpp"

namespace tallow {

// The steps after the checks are TrainingStep's (tallow.hpp), in its order.

struct TrainingFigures;

struct TrainingHooks {
  // Called on the caller's thread as each step begins and as it ends, with
  // the figures found so far.
  using StepHook = std::function<void(TrainingStep, const TrainingFigures &)>;
  StepHook before_step;
  StepHook after_step;
  // After each pass, with the number of passes run.
  std::function<void(int32_t)> after_pass;
};

// What training found, beside the weights.
struct TrainingFigures {
  int32_t examples = 0;
  double radius = 0.0;                             // R
  int32_t passes_run = 0;                          // a pass without a mistake ends training
  int32_t errors = 0;                              // examples the final rule misclassifies
  double bias = 0.0;                               // the perceptron's b (the model stores -b)
  EstimateKernel kernel = EstimateKernel::kPlain;  // the one the passes used
};

// The weight list of feature numbers up to `highest` can't be had: an
// out_of_memory Error, "highest feature number H needs a weight list of S,
// more than this process can have", S in bytes below a kibibyte and in KiB,
// MiB, GiB or TiB with one decimal above. With the name of the file the set
// was read from (name not empty) it is the error of that file, printed
// "<name>: <message>".
Error no_room_for_weights(const std::string &name, int32_t highest);

class TrainingRun {
 public:
  // How the model's weight vector names its weights. trained: only those
  // training set, the other weights left out (what the model writer and
  // tallow_fit's file need; nothing else of the list is touched). every:
  // the dense list (1, w1), ..., (highest, w_highest), for a model whose
  // vector its users walk in full.
  enum class Names { trained, every };

  // set: the examples, their highest feature number and their pairs
  // (terminators not counted). name: the file the set was read from, "" for
  // a set handed in; errors name it. threads: for R, the set-up and the
  // error count, as the caller's Options give it (0: default_threads());
  // resolved here, once for the whole run. The set must live as long as this.
  TrainingRun(const ExampleRecordsView &set, int32_t highest, std::size_t pairs, std::string name,
              unsigned threads = 0);
  // The same sequence over a set that is read block by block (blocks), for
  // a set larger than the memory the process may have: the first pass finds
  // the file's faults, the values that are not finite, the set's size and
  // R; each training pass and the error count read it again. Figures,
  // weights and model are those of the set in memory. blocks must live as
  // long as this.
  TrainingRun(ExampleBlocks &blocks, std::string name, unsigned threads = 0);
  // The same for a set of CSR rows, read where they lie, whose norm_sq are
  // csr_norms' (perceptron.h); the same rows train to the same model.
  TrainingRun(const CsrRowsView<float> &set, int32_t highest, std::size_t pairs, std::string name,
              unsigned threads = 0);
  TrainingRun(const CsrRowsView<double> &set, int32_t highest, std::size_t pairs, std::string name,
              unsigned threads = 0);
  TrainingRun(const TrainingRun &) = delete;
  TrainingRun &operator=(const TrainingRun &) = delete;
  ~TrainingRun();

  // The whole sequence for up to `passes` passes (0 or less: none). Fails,
  // before anything is allocated, when a label or value is not finite
  // (check_training_values) or the weight list is more than the process can
  // have (no_room_for_weights). Running out of memory later throws
  // std::bad_alloc, with everything allocated here freed. Call once.
  Result<TrainingFigures> run(int32_t passes, const TrainingHooks &hooks = {});

  // After run: the highest feature number of the set.
  int32_t highest() const { return highest_; }

  // After run: the weight of feature f at position f - 1, f = 1..highest
  // (the feature numbers of the pairs are not yet written).
  const FeaturePair *weight_list() const { return weights_.features; }

  // After run: the rule as a linear model whose one support vector is the
  // weight vector, named as asked, with b = -bias; it takes over the weight
  // list. Call once. Throws std::bad_alloc.
  ModelFile model(Names names);

 private:
  Result<TrainingFigures> run_over_blocks(int32_t passes, const TrainingHooks &hooks);
  template <typename Rows>
  Result<TrainingFigures> run_on(const Rows &set, int32_t passes, const TrainingHooks &hooks);

  std::variant<ExampleRecordsView, CsrRowsView<float>, CsrRowsView<double>> set_;
  ExampleBlocks *blocks_ = nullptr;  // the set, where it is read block by block
  int32_t highest_;
  std::size_t pairs_;
  std::string name_;
  unsigned threads_;
  TrainingFigures figures_;
  Document weights_{};  // its list is this run's until model() takes it
};

}  // namespace tallow
