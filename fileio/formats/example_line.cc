#include "example_line.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "char_classes.h"
#include "number_scan.h"
#include "pair_run.h"
#include "pair_scan.h"

namespace tallow {
namespace {

inline bool starts_with(const char *s, const char *e, const char *word, std::size_t n) {
  return static_cast<std::size_t>(e - s) >= n && std::memcmp(s, word, n) == 0;
}

bool fail(ParsedLine &r, LineError error, const char *item, const char *item_end) {
  r.error = error;
  r.item = item;
  r.item_len = static_cast<std::size_t>(item_end - item);
  return false;
}

[[gnu::cold, gnu::noinline]] bool fail_behind_pairs(ParsedLine &r, int64_t pairs, int64_t last,
                                                    LineError error, const char *item,
                                                    const char *item_end);

// Both forms of the line parser. kColumns = false: pairs (float32 values,
// terminator, norm) to out, features from 1. kColumns = true: column
// feature - first_feature and the double each value is rounded from to
// columns and values, nothing else stored.
template <bool kColumns>
inline bool parse_line(const char *begin, const char *end, FeaturePair *out, int32_t *columns,
                       double *values, int64_t pair_limit, int64_t first_feature, ParsedLine &r) {
  const int64_t lowest = first_feature;
  r = ParsedLine{};
  const char *p = begin;
  while (p < end && is_whitespace(*p)) ++p;
  if (p == end || in_class(*p, kCut)) return fail(r, LineError::no_item, p, p);

  const char *s = p;
  while (p < end && is_item_char(*p)) ++p;
  if (std::memchr(s, ':', static_cast<std::size_t>(p - s)) != nullptr) {
    return fail(r, LineError::bad_label, s, p);
  }
  // The label is the longest prefix of the first item that is a number.
  RealScan real;
  if (!scan_real(s, p, real)) return fail(r, LineError::bad_label, s, p);
  if (real.overflow) return fail(r, LineError::out_of_range, s, p);
  r.label = real.value;

  FeaturePair *pair = out;
  int64_t previous = 0;
  int64_t pairs = 0;
  // The norm is the list's product with itself, summed in list order as the
  // pairs are stored.
  long double norm = 0.0L;
  // Numbers beyond int32 are above the feature limit, which the caller
  // checks once the line is complete; one that is stored is also the line's
  // first failure when a later item fails (fail_behind_pairs).
  auto store = [&](int64_t feature, double exact) {
    if constexpr (kColumns) {
      const int64_t column = feature - first_feature;
      columns[pairs] = column > INT32_MAX ? INT32_MAX : static_cast<int32_t>(column);
      values[pairs] = exact;
    } else {
      const float value = static_cast<float>(exact);
      // From 1 in memory; a number this high is above the limit anyway (and
      // one higher than int64 has no room for).
      pair->feature =
          feature >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(feature - first_feature + 1);
      pair->value = value;
      norm += static_cast<long double>(value) * static_cast<long double>(value);
      ++pair;
    }
    ++pairs;
    previous = feature;
  };
  // The feature number of the item from `item` to `item_end` must be at
  // least 1 and above the one before.
  auto in_order = [&](int64_t feature, const char *item, const char *item_end) {
    if (feature < lowest) {
      return fail_behind_pairs(r, pairs, previous, LineError::feature_below_one, item, item_end);
    }
    if (pairs > 0 && previous >= feature) {
      r.previous_feature = previous;
      r.feature = feature;
      return fail_behind_pairs(r, pairs, previous, LineError::not_increasing, item, item_end);
    }
    return true;
  };
  for (;;) {
    // The common run, a blank and a well-formed pair again and again, in a
    // loop of its own; anything else (an error too) is left to the rest.
    // A feature number is taken when it is above floor: the one before, or
    // below the lowest for the first (the ones before are at least the
    // lowest, so above the one before is enough).
    // The run's feature numbers have at most 8 digits, so none is beyond
    // int32, and the one before is the floor.
    int64_t floor = pairs > 0 ? previous : lowest - 1;
    p = scan_pair_run(p, end, pair_limit - pairs, [&](int64_t f, double v) {
      if (f <= floor) return false;
      floor = f;
      if constexpr (kColumns) {
        columns[pairs] = static_cast<int32_t>(f - first_feature);
        values[pairs] = v;
      } else {
        const float value = static_cast<float>(v);
        pair->feature = static_cast<int32_t>(f - first_feature + 1);
        pair->value = value;
        norm += static_cast<long double>(value) * static_cast<long double>(value);
        ++pair;
      }
      ++pairs;
      return true;
    });
    if (pairs > 0) previous = floor;
    while (end - p > kWide && *p == ' ' && pairs < pair_limit) {
      int64_t f;
      double v;
      const char *after;
      if (!scan_pair(p + 1, end, f, v, after) || f < lowest || (pairs > 0 && previous >= f)) break;
      store(f, v);
      p = after;
    }
    while (p < end && is_whitespace(*p)) ++p;
    if (p == end || in_class(*p, kCut)) break;
    if (pairs >= pair_limit) break;  // the rest of the line is ignored
    s = p;
    int64_t feature;
    double fast_value;
    if (scan_pair(p, end, feature, fast_value, p)) {
      if (!in_order(feature, s, p)) return false;
      store(feature, fast_value);
      continue;
    }
    while (p < end && is_item_char(*p)) ++p;
    const char *e = p;

    IntegerScan integer;
    if (starts_with(s, e, "qid:", 4) && scan_integer(s + 4, e, integer) && integer.end == e) {
      if (integer.value < INT32_MIN || integer.value > INT32_MAX) {
        return fail_behind_pairs(r, pairs, previous, LineError::out_of_range, s, e);
      }
      r.qid = static_cast<int32_t>(integer.value);
      continue;
    }
    if (starts_with(s, e, "cost:", 5) && scan_real(s + 5, e, real) && real.end == e) {
      if (real.overflow) {
        return fail_behind_pairs(r, pairs, previous, LineError::out_of_range, s, e);
      }
      r.cost = real.value;
      continue;
    }
    if (!scan_integer(s, e, integer) || integer.end == e || *integer.end != ':' ||
        !scan_real(integer.end + 1, e, real) || real.end != e) {
      return fail_behind_pairs(r, pairs, previous, LineError::bad_item, s, e);
    }
    if (!in_order(integer.value, s, e)) return false;
    // Rounded to double first and then to float, as reading a double and
    // storing it into a float does.
    const float value = static_cast<float>(real.value);
    if (real.overflow || std::isinf(value)) {
      return fail_behind_pairs(r, pairs, previous, LineError::out_of_range, s, e);
    }
    store(integer.value, real.value);
  }
  r.pairs = pairs;
  if constexpr (!kColumns) {
    pair->feature = 0;
    pair->value = 0.0f;  // carries no meaning; zero so that equal sets store equal bytes
    r.norm_sq = norm;
  }
  r.last_feature = previous;
  return true;
}

// An item behind the label fails, `pairs` pairs stored before it, the last
// one (the largest) with feature number `last`. A number beyond int32 was
// above the feature limit already: the line fails with that, at its line as
// the limit does, and no later item is judged against a number that no
// feature can have. Checked only where a line fails (and out of line), so
// that the pairs that are taken cost nothing for it.
bool fail_behind_pairs(ParsedLine &r, int64_t pairs, int64_t last, LineError error,
                       const char *item, const char *item_end) {
  if (pairs > 0 && last > INT32_MAX) return fail(r, LineError::feature_limit, nullptr, nullptr);
  return fail(r, error, item, item_end);
}

}  // namespace

bool parse_example_line(const char *begin, const char *end, FeaturePair *out, int64_t pair_limit,
                        ParsedLine &r, bool zero_based) {
  return parse_line<false>(begin, end, out, nullptr, nullptr, pair_limit, zero_based ? 0 : 1, r);
}

bool parse_example_line_columns(const char *begin, const char *end, int32_t *columns,
                                double *values, int64_t first_feature, ParsedLine &r) {
  return parse_line<true>(begin, end, nullptr, columns, values, INT64_MAX, first_feature, r);
}

std::string line_as_cut(const char *begin, const char *end) {
  const char *p = begin;
  while (p < end && !in_class(*p, kCut)) ++p;
  return std::string(begin, p);
}

Error describe_line_failure(const ParsedLine &r, const char *begin, const char *end,
                            int64_t line_number) {
  Error e;
  switch (r.error) {
    case LineError::no_item:
      e = rule_failure(FormatRule::example_empty_line,
                       "Parsing error in line " + std::to_string(line_number) + "!", 0);
      break;
    case LineError::bad_label:
      e = rule_failure(FormatRule::example_label, "Line must start with label or 0!!!");
      break;
    case LineError::bad_item:
      e = rule_failure(FormatRule::example_item, "Cannot parse feature/value pair!!!");
      break;
    case LineError::feature_below_one:
      e = rule_failure(FormatRule::example_feature_below_1,
                       "Feature numbers must be larger or equal to 1!!!");
      break;
    case LineError::not_increasing:
      e = rule_failure(FormatRule::example_feature_order,
                       "Features must be in increasing order!!!");
      e.previous_feature = r.previous_feature;
      e.feature = r.feature;
      break;
    case LineError::out_of_range:
      e = rule_failure(FormatRule::example_number_range, "Number out of range!!!", ERANGE);
      break;
    case LineError::feature_limit:
      e = rule_failure(FormatRule::example_feature_limit,
                       "Maximum feature number exceeds limit defined in MAXFEATNUM!", 0);
      break;
    case LineError::none:
      return rule_failure(FormatRule::example_line, "Parsing error!!!");
  }
  e.line_text = line_as_cut(begin, end);
  if (r.item != nullptr) e.item.assign(r.item, r.item_len);
  return e;
}

}  // namespace tallow
