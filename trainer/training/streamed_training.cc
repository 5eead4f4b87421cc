#include "streamed_training.h"

#include <utility>

#include "training_check.h"

namespace tallow {

std::optional<Error> survey_blocks(ExampleBlocks &blocks, const std::string &name, unsigned threads,
                                   BlockSurvey &out) {
  out = BlockSurvey{};
  int64_t count = 0;
  std::optional<Error> value_fault;
  std::optional<Error> failure =
      blocks.pass([&](const ExampleRecordsView &block, const ExampleBlocks::Shapes &) {
        for (int32_t i = 0; i < block.count; ++i) {
          const FeaturePair *p = block.docs[i].features;
          while (p->feature != 0) ++p;
          out.pairs += static_cast<std::size_t>(p - block.docs[i].features);
        }
        // The largest rounded norm of the set is the largest of its blocks'.
        const double radius = data_radius_from_norms(block, threads);
        if (radius > out.radius) out.radius = radius;
        // Only the first in file order is kept; it counts once the whole file
        // is known to read without a fault, as after a read into memory.
        if (!value_fault) value_fault = check_training_values(block, name, count);
        count += block.count;
        return true;
      });
  if (failure) return failure;
  if (value_fault) return value_fault;
  out.count = static_cast<int32_t>(count);
  out.highest = blocks.highest_feature();
  return std::nullopt;
}

std::optional<Error> train_over_blocks(ExampleBlocks &blocks, Perceptron &perceptron,
                                       int32_t passes,
                                       const std::function<void(int32_t)> &after_pass,
                                       int32_t &ran) {
  ran = 0;
  while (ran < passes) {
    ++ran;
    bool clean = true;
    std::optional<Error> failure = blocks.pass(
        [&](const ExampleRecordsView &block, const ExampleBlocks::Shapes &shapes) {
          perceptron.take_block(block, shapes.kinds, shapes.lengths);
          if (perceptron.train_block() != 0) clean = false;
          return true;
        },
        &perceptron);
    if (failure) return failure;
    if (after_pass) after_pass(ran);
    // A pass without a mistake changes nothing: every later pass is the same.
    if (clean) break;
  }
  perceptron.end_block_passes(ran);
  return std::nullopt;
}

std::optional<Error> count_errors_over_blocks(ExampleBlocks &blocks, Perceptron &perceptron,
                                              int32_t &errors) {
  errors = 0;
  return blocks.pass(
      [&](const ExampleRecordsView &block, const ExampleBlocks::Shapes &shapes) {
        perceptron.take_block(block, shapes.kinds, shapes.lengths);
        errors += perceptron.block_errors();
        return true;
      },
      &perceptron);
}

}  // namespace tallow
