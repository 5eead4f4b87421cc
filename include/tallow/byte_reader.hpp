// An input of the caller's own, which the library's readers read front to
// back as they read a pipe.
#pragma once

#include <cstddef>

namespace tallow {

class ByteReader {
 public:
  virtual ~ByteReader() = default;

  // Up to n bytes (n > 0) into dst: 0 at the end of the input only. A
  // failure returns 0 with err set to an errno; the read then ends with an
  // io Error of that errno. Called on the thread that called the library,
  // never from two threads at once.
  virtual std::size_t read(char *dst, std::size_t n, int &err) = 0;
};

}  // namespace tallow
