// Training over a set that comes a block at a time (ExampleBlocks): the
// first pass finds the set's faults, its size and R; then each training pass
// and the closing error count read the set again. The perceptron carries its
// weights, bias and updates from block to block, so the rule, R, the passes
// run and the error count are those of training on the set in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "error_values.h"
#include "example_blocks.h"
#include "perceptron.h"

namespace tallow {

// What the first pass finds.
struct BlockSurvey {
  int32_t count = 0;      // examples
  int32_t highest = 0;    // highest feature number
  std::size_t pairs = 0;  // pairs in front of the lists' first terminators
  double radius = 0.0;    // R, as data_radius_from_norms gives it
};

// The first pass: a fault of the file first, then a label or value that is
// not finite (check_training_values, named for file `name`, the example
// counted over the whole set).
std::optional<Error> survey_blocks(ExampleBlocks &blocks, const std::string &name, unsigned threads,
                                   BlockSurvey &out);

// Up to `passes` passes (ended by one without a mistake), the weights then
// back in the perceptron's list; `ran` gets the passes run. after_pass as
// Perceptron::train has it.
std::optional<Error> train_over_blocks(ExampleBlocks &blocks, Perceptron &perceptron,
                                       int32_t passes,
                                       const std::function<void(int32_t)> &after_pass,
                                       int32_t &ran);

// The examples that the perceptron's rule misclassifies, one more pass.
std::optional<Error> count_errors_over_blocks(ExampleBlocks &blocks, Perceptron &perceptron,
                                              int32_t &errors);

}  // namespace tallow
