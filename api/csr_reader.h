// The CSR arrays of an example file (read_examples_csr of tallow.hpp); the
// text part on its own, for a source already known to hold text.
#pragma once

#include <cstddef>
#include <string>

#include "byte_source.h"
#include "tallow.hpp"

namespace tallow {

// Pieces of a text file read into CSR arrays: each piece's arrays are kept
// until the last one is in, so they are larger than the records reader's.
constexpr std::size_t kCsrPieceBytes = std::size_t(8) << 20;

// The text example file of source (read on from where it stands) as CSR
// arrays, on `threads` threads (resolved by the caller) in pieces of
// piece_bytes; the same grammar, limits and errors as read_text_examples,
// and the part of it that range says.
Result<CsrExamples> read_text_examples_csr(ByteSource &source, const std::string &path,
                                           unsigned threads, ZeroBased zero_based,
                                           std::size_t piece_bytes = kCsrPieceBytes,
                                           const ByteRange &range = {});

// An example file of either form from source (opened or attached) as CSR
// arrays, as read_examples_csr reads a path.
Result<CsrExamples> read_examples_csr_from(ByteSource &source, const std::string &path,
                                           const Options &options);

}  // namespace tallow
