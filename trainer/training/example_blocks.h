// A training set that comes a block at a time, each pass over it anew: what
// training reads when the set is larger than the memory it may have. A
// source reads (and parses) ahead on other cores while the trainer works on
// the block it was handed; the blocks come strictly in file order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "error_values.h"
#include "perceptron.h"

namespace tallow {

class ExampleBlocks {
 public:
  // What the shaper of a pass (Perceptron::shape_list) made of a block's
  // lists while it was read, one each per example; null where it was not
  // made.
  struct Shapes {
    const unsigned char *kinds = nullptr;
    const int32_t *lengths = nullptr;
  };
  // Called with each block in turn, never two at once, not always on the
  // caller's thread; the block lives until the call returns. False ends the
  // pass there, as a pass that went to the end. It may throw
  // std::bad_alloc, which ends the pass and leaves pass() as itself.
  using Take = std::function<bool(const ExampleRecordsView &block, const Shapes &shapes)>;

  virtual ~ExampleBlocks() = default;

  // One pass over the examples in file order. The first pass reads every
  // byte and fails with the Error of the first fault in file order, the one
  // reading the set into memory reports; a later pass fails only where the
  // file can no longer be read as it was. Records are those the reader in
  // memory makes, norm_sq included; their index counts from the block.
  // shaper: where given, its shape_list looks at the lists on the reading
  // side, ahead of the trainer, where the source can.
  virtual std::optional<Error> pass(const Take &take, const Perceptron *shaper = nullptr) = 0;

  // After a first pass that did not fail: the highest feature number as
  // the reader in memory gives it.
  virtual int32_t highest_feature() const = 0;
};

}  // namespace tallow
