#include "header_scan.h"

#include <cstring>

#include "char_classes.h"

namespace tallow {
namespace {

// Returns the byte at offset i, peeking further as needed; -1 at the end.
int byte_at(ByteSource &source, std::size_t i) {
  if (source.peek(i + 1) <= i) return -1;
  return static_cast<unsigned char>(source.peek_data()[i]);
}

// Offset in text of the first whitespace byte at or after from, or its size.
std::size_t word_end(std::string_view text, std::size_t from) {
  while (from < text.size() && !is_whitespace(text[from])) ++from;
  return from;
}

// Offset just behind the whitespace of text that starts at from, up to and
// including the first newline.
std::size_t line_end(std::string_view text, std::size_t from) {
  while (from < text.size() && is_whitespace(text[from])) {
    if (text[from++] == '\n') break;
  }
  return from;
}

}  // namespace

HeaderScan scan_header(ByteSource &source, std::string_view pattern, std::size_t max_word) {
  HeaderScan out;
  std::size_t i = 0;
  bool first = true;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t stop = pattern.find(' ', start);
    if (stop == std::string_view::npos) stop = pattern.size();
    std::string_view literal = pattern.substr(start, stop - start);
    start = stop + 1;
    if (!first) {
      while (byte_at(source, i) >= 0 && is_whitespace(static_cast<char>(byte_at(source, i)))) ++i;
    }
    first = false;
    for (char c : literal) {
      if (byte_at(source, i) != static_cast<unsigned char>(c)) return out;
      ++i;
    }
  }
  // The version word: whitespace skipped, then the run of other characters.
  int c;
  while ((c = byte_at(source, i)) >= 0 && is_whitespace(static_cast<char>(c))) ++i;
  if (c < 0) return out;
  out.matched = true;
  // The word is compared as the text it is read into: a NUL inside it ends
  // that text, and the rest of the word only has to be stepped over, which
  // is left to whoever reads on behind it.
  while ((c = byte_at(source, i)) >= 0 && !is_whitespace(static_cast<char>(c))) {
    if (c == 0) {
      out.cut_at_nul = true;
      break;
    }
    if (out.word.size() >= max_word + 1) {
      out.word_too_long = true;
      return out;  // cannot match any version; the rest of the word is not needed
    }
    out.word.push_back(static_cast<char>(c));
    ++i;
  }
  out.end = i;
  return out;
}

bool is_binary_example_header(ByteSource &source) {
  HeaderScan scan = scan_header(source, "ORVL Binary Version", std::strlen(kVersion));
  return scan.matched && !scan.word_too_long && scan.word == kVersion;
}

std::size_t header_line_end(ByteSource &source, std::size_t from) {
  int c;
  while ((c = byte_at(source, from)) >= 0 && is_whitespace(static_cast<char>(c))) {
    ++from;
    if (c == '\n') break;
  }
  return from;
}

void skip_header(ByteSource &source, const HeaderScan &scan) {
  source.skip(scan.end);
  if (scan.cut_at_nul) {
    constexpr std::size_t kBlock = 4096;
    for (;;) {
      const std::size_t have = source.peek(kBlock);
      if (have == 0) break;
      const std::size_t rest = word_end(std::string_view(source.peek_data(), have), 0);
      source.skip(rest);
      if (rest < have) break;
    }
  }
  source.skip(header_line_end(source, 0));
}

std::size_t header_body_offset(std::string_view text, const HeaderScan &scan) {
  std::size_t at = scan.end;
  if (scan.cut_at_nul) at = word_end(text, at);
  return line_end(text, at);
}

}  // namespace tallow
