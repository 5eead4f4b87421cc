// The grammar of one line of a text example file: the label, query id and
// cost items, and the feature:value pairs. The scanner works on the line in
// place and never writes to it; what is wrong with a line comes back in its
// ParsedLine (a LineError and the offending item), which the caller turns
// into the format's message with describe_line_failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "error_values.h"
#include "records.h"

namespace tallow {

// Feature numbers above this end the read (the limit the message calls MAXFEATNUM).
constexpr int64_t kMaxFeatureNumber = 99999999;

enum class LineError {
  none,
  no_item,    // nothing but whitespace before the cut
  bad_label,  // first item holds a ':' or does not begin with a number
  bad_item,   // an item that is neither qid, cost nor feature:value
  feature_below_one,
  not_increasing,
  out_of_range,   // a number beyond the range of its field
  feature_limit,  // a feature number above kMaxFeatureNumber
};

struct ParsedLine {
  double label = 0.0;
  int32_t qid = 0;
  double cost = 1.0;
  int64_t pairs = 0;         // stored pairs, not counting the terminator
  int64_t last_feature = 0;  // feature number of the last pair, 0 without pairs
  long double norm_sq = 0.0L;
  // Filled only when the line fails:
  LineError error = LineError::none;
  const char *item = nullptr;  // the offending item
  std::size_t item_len = 0;
  int64_t previous_feature = 0, feature = 0;  // for the order message
};

// Upper bound of the pairs that a line of len characters can hold.
// (The label takes a character, every pair at least three and a separator.)
inline std::size_t max_pairs_in_line(std::size_t len) { return len / 4 + 1; }

// Parses the line [begin, end) (end at or after its content; a '\n' at end[-1]
// is the line end). Pairs go to out, followed by the terminating pair; out
// needs room for min(pair_limit, max_pairs_in_line(end - begin)) + 1 pairs.
// Items beyond pair_limit pairs are ignored. Returns false on failure, with
// the reason in result.error. With zero_based, feature numbers start at 0
// and are stored one higher (the order rule and the limit apply to the
// numbers as written).
bool parse_example_line(const char *begin, const char *end, FeaturePair *out, int64_t pair_limit,
                        ParsedLine &result, bool zero_based = false);

// The same grammar, with the pairs going to two arrays instead: columns[i]
// is the feature number minus first_feature (1, or 0 for a zero-based file,
// which also lets feature 0 through) and values[i] the correctly rounded
// double of the value's text, the one that the float32 of a pair is rounded
// from. Both need room for max_pairs_in_line(end - begin) entries; nothing
// follows the last pair and result.norm_sq stays 0.
bool parse_example_line_columns(const char *begin, const char *end, int32_t *columns,
                                double *values, int64_t first_feature, ParsedLine &result);

// The line as the messages show it: cut at its first '#' or NUL, and still
// holding its line end when it has no cut.
std::string line_as_cut(const char *begin, const char *end);

// The message for a failed line; line_number is the count of examples
// accepted before it (only the no_item message shows it). The Error's
// line and offset are left for the caller, who knows where the line is.
Error describe_line_failure(const ParsedLine &result, const char *begin, const char *end,
                            int64_t line_number);

}  // namespace tallow
