// Decompressing gzip input as it is read: one member or several back to
// back (as gzip -d reads them), pulled from a supplier of compressed bytes
// in blocks. A corrupt or truncated stream is an error, never a short read.
#pragma once

#include <cstddef>
#include <memory>

#include "error_values.h"

namespace tallow {

// The two bytes every gzip member begins with.
inline constexpr unsigned char kGzipMagic[2] = {0x1f, 0x8b};

class GzipInput {
 public:
  // Where the compressed bytes come from.
  class Supplier {
   public:
    // Reads up to n bytes into dst, waiting for at least one; 0 at the end
    // of the input or on a read error (which the supplier keeps).
    virtual std::size_t supply(char *dst, std::size_t n) = 0;

   protected:
    ~Supplier() = default;
  };

  explicit GzipInput(Supplier &supplier);
  ~GzipInput();
  GzipInput(const GzipInput &) = delete;
  GzipInput &operator=(const GzipInput &) = delete;

  // Starts decompressing; first[0, n) are the bytes already taken from the
  // input. False (error() set) when zlib has no memory for its state;
  // std::bad_alloc when the input block can't be had.
  bool start(const char *first, std::size_t n);

  // Decompresses up to n bytes into dst, waiting for at_least of them;
  // fewer only at the end of the stream or on an error (then error() is set).
  std::size_t read(char *dst, std::size_t n, std::size_t at_least);

  // zlib out of memory, or a corrupt or truncated stream; false when none of these.
  ReadFailure error() const { return error_; }

 private:
  struct Stream;
  Supplier &supplier_;
  std::unique_ptr<Stream> stream_;
  ReadFailure error_;
};

}  // namespace tallow
