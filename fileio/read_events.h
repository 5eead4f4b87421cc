// What a reader tells its caller as it goes, in place of printing: the C
// interface prints its progress lines from these (under `verbosity`), the
// C++ API hands them to Options::progress. Every member may be empty, and
// all are called from the thread that called the reader.
#pragma once

#include <cstdint>
#include <functional>

namespace tallow {

struct ReadEvents {
  // The form of the example file was told from its first bytes.
  std::function<void(bool binary)> form;
  // The text reader starts (its one pass sizes and reads at once).
  std::function<void()> text_start;
  // Examples joined so far, of the input bytes consumed so far, of total
  // (0 when unknown).
  std::function<void(int64_t examples, uint64_t bytes, uint64_t total)> joined;
};

// How the text example reader takes feature numbers.
enum class FeatureBase {
  one,        // from 1; 0 is an error
  zero,       // from 0, stored one higher
  automatic,  // from 0 when feature 0 occurs anywhere in the file, else from 1
};

}  // namespace tallow
