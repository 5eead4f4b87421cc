// What a reader tells its caller as it goes, in place of printing: the C
// interface prints its progress lines from these (under `verbosity`), the
// C++ API hands them to Options::progress. Every member may be empty. They
// are never called two at once, but not always from the thread that called
// the reader: a text file read on several threads has `joined` called
// by whichever worker hands the parsed pieces on.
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
  // (0 when unknown). False stops the read: it ends, every worker with it,
  // with an invalid_argument Error. It may throw std::bad_alloc (the read
  // then stops and throws it on) and nothing else: the C++ API keeps what
  // its caller's callback throws and returns false (see api_examples.cc).
  std::function<bool(int64_t examples, uint64_t bytes, uint64_t total)> joined;
};

}  // namespace tallow
