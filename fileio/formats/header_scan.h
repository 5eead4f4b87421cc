// The header tests of the binary example file and of the model files, with
// the rules of formatted input: the first word at the very first byte, any
// run of whitespace (none included) for each blank, then the version word.
// The version word is looked at no further than the test needs: max_word + 2
// bytes, or up to a NUL inside it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "byte_source.h"

namespace tallow {

// The library's version text, used by every header it writes or checks.
inline constexpr const char *kVersion = "V5.00";
inline constexpr const char *kBinaryModelVersion = "V5.00-binary";

struct HeaderScan {
  bool matched = false;  // the words matched and a version word followed
  std::string word;      // the version word up to a NUL, at most max_word + 1 characters
  bool word_too_long = false;
  // Offset just behind the version word (when matched and not too long), or,
  // when cut_at_nul, of the NUL that ends the word's text: the rest of the
  // word, up to whitespace or the end, has not been looked at.
  std::size_t end = 0;
  bool cut_at_nul = false;
};

// Peeks at the start of source (consuming nothing) and matches the words of
// pattern, separated by blanks, followed by a version word. Only the first
// max_word + 1 characters of the version word are kept.
HeaderScan scan_header(ByteSource &source, std::string_view pattern, std::size_t max_word);

// True when source starts with the binary example header "ORVL Binary Version V5.00".
bool is_binary_example_header(ByteSource &source);

// Offset just behind the whitespace that follows `from`, up to and including
// the first newline (the end of a header line).
std::size_t header_line_end(ByteSource &source, std::size_t from);

// Consumes the header that scan found, so that the body comes next: up to
// the end of the version word (passing over what follows a NUL in it a block
// at a time), then the end of the header line.
void skip_header(ByteSource &source, const HeaderScan &scan);

// Offset of the body in text, the whole input held in memory, with the same
// rule as skip_header.
std::size_t header_body_offset(std::string_view text, const HeaderScan &scan);

}  // namespace tallow
