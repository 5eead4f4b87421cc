// The one table of character classes for every text format of the library:
// whitespace is exactly the characters 9 to 13 and 32, digits are '0' to '9',
// and a text example line's content ends at its first '#' or NUL. Bytes 128
// to 255 belong to no class, whether char is signed or not.
#pragma once

#include <cstdint>

namespace tallow {

enum CharClass : unsigned char {
  kWhitespace = 1,  // 9 (tab) to 13 (carriage return) and 32 (space)
  kNul = 2,
  kHash = 4,
  kDigit = 8,
  kCut = kNul | kHash,               // where a text example line's content ends
  kSpaceOrNul = kWhitespace | kNul,  // space_or_null
  kItemEnd = kWhitespace | kCut,     // what may follow an item of an example line
};

struct CharTable {
  unsigned char of[256];
  constexpr CharTable() : of() {
    for (int c = 9; c <= 13; ++c) of[c] = kWhitespace;
    of[static_cast<unsigned char>(' ')] = kWhitespace;
    of[0] = kNul;
    of[static_cast<unsigned char>('#')] = kHash;
    for (int c = '0'; c <= '9'; ++c) of[c] = kDigit;
  }
};
inline constexpr CharTable kCharTable;

inline unsigned char char_class(char c) { return kCharTable.of[static_cast<unsigned char>(c)]; }
inline bool in_class(char c, unsigned char classes) { return (char_class(c) & classes) != 0; }

inline bool is_whitespace(char c) { return in_class(c, kWhitespace); }
inline bool is_digit(char c) { return in_class(c, kDigit); }
// An item character of a text example line: neither whitespace nor the cut.
inline bool is_item_char(char c) { return !in_class(c, kItemEnd); }

}  // namespace tallow
