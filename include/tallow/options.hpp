// What a call of the library's C++ face (tallow.hpp) can be told.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tallow {

// ---------------------------------------------------------------- options

enum class ZeroBased { no, yes, automatic };

// A part of a text example file, so that several readers can share one
// file: the lines whose preceding line end lies in [offset, offset +
// length) of the input, the first line counting as the range's that starts
// at 0; length 0 or less: on to the end. Ranges that follow each other
// without a gap hold every line once, wherever they are cut, and an error
// names the line as the whole file counts it.
struct ByteRange {
  uint64_t offset = 0;
  int64_t length = 0;

  bool whole() const { return offset == 0 && length <= 0; }
};

struct Options {
  // Threads for reading and training; 0: the CPUs this process may run on
  // (its affinity mask), or TALLOW_THREADS when that is set.
  unsigned threads = 0;
  // Text example files only. no: feature numbers start at 1 and 0 is an
  // error; yes: they start at 0; automatic: zero-based when feature 0
  // occurs anywhere in the file. In memory feature numbers always start at
  // 1: column c of the data is feature c + 1.
  ZeroBased zero_based = ZeroBased::no;
  // Text example files only: the part of the file to read (all of it by
  // default). A part is read with automatic taken as yes, so that every part
  // of a file numbers its features alike; a binary file is an error then.
  ByteRange range;
  // Called now and then during long work, never from two threads at once:
  // the work's stage ("reading", "training"), how far it is and of how much
  // (bytes, or passes; total 0 when unknown). An exception it throws stops
  // the work: once every thread of the call has ended and all the call took
  // is let go, the same exception leaves the call (the one case where a
  // call of this API throws).
  std::function<void(std::string_view stage, uint64_t done, uint64_t total)> progress;
};

}  // namespace tallow
