#include "text_model.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "char_classes.h"
#include "header_scan.h"
#include "number_scan.h"
#include "output_file.h"
#include "pair_blocks.h"

namespace tallow {
namespace {

std::size_t param_u_length(const KernelParams &k) { return strnlen(k.param_u, sizeof k.param_u); }

// The -u text has to come back unchanged from the reader, which reads it up
// to the first '#' after skipping the whitespace that ends the line before.
const char *unreadable_param_u(const KernelParams &k) {
  std::size_t len = param_u_length(k);
  if (len == 0) return "is empty";
  if (len > 49) return "is longer than 49 characters";
  if (std::memchr(k.param_u, '#', len) != nullptr) return "holds a '#'";
  if (is_whitespace(k.param_u[0])) return "begins with whitespace";
  return nullptr;
}

}  // namespace

std::optional<Error> write_text_model(const char *path, const Model &m) {
  if (const char *why = unreadable_param_u(m.kernel)) {
    return content_failure(path, std::string("kernel parameter -u ") + why +
                                     ", so a text model file could not give it back");
  }
  OutputFile out;
  if (auto failure = open_output(out, path)) return failure;
  out.put("Orvalinde Version ");
  out.put(kVersion);
  out.put('\n');
  auto integer_line = [&](long long v, const char *comment) {
    out.commit(format_integer(out.room(), v));
    out.put(comment);
  };
  auto real_line = [&](double v, const char *comment) {
    out.commit(format_general(out.room(), v, 8));
    out.put(comment);
  };
  integer_line(m.kernel.kernel_type, " # kernel type\n");
  integer_line(m.kernel.param_d, " # kernel parameter -d \n");
  real_line(m.kernel.param_g, " # kernel parameter -g \n");
  real_line(m.kernel.param_s, " # kernel parameter -s \n");
  real_line(m.kernel.param_r, " # kernel parameter -r \n");
  out.write(m.kernel.param_u, param_u_length(m.kernel));
  out.put("# kernel parameter -u \n");
  integer_line(m.highest_feature, " # highest feature index \n");
  integer_line(m.doc_count, " # number of training documents \n");
  integer_line(m.sv_count, " # number of support vectors plus 1 \n");
  real_line(m.b,
            " # negative of threshold b (i.e. -b), each following line is a SV (starting with "
            "alpha*y)\n");
  for (int32_t i = 1; i < m.sv_count; ++i) {
    char *at = format_general(out.room(), m.alphas[i], 32);
    *at++ = ' ';
    out.commit(at);
    for (const FeaturePair *p = m.support_vectors[i]->features; p->feature != 0; ++p) {
      if (p->value == 0.0f) continue;  // negative zero too; NaN is written
      at = format_integer(out.room(), p->feature);
      *at++ = ':';
      at = format_general(at, static_cast<double>(p->value), 8);
      *at++ = ' ';
      out.commit(at);
    }
    out.put('\n');
  }
  return close_output(out, path);
}

namespace {

// A cursor over the body with the rules of formatted input.
struct Cursor {
  const char *p, *end;

  void skip_space() {
    while (p < end && is_whitespace(*p)) ++p;
  }
  // The rest of the line, then all whitespace that follows (blank lines and
  // the indentation of the next line included).
  void skip_line() {
    while (p < end && *p != '\n') ++p;
    skip_space();
  }
};

}  // namespace

namespace {

// The body read in its steps: the kernel's fields, the -u text, the counts,
// the support vector lines, and (strictly) the end. Each step leaves the
// cursor where the next begins.
class TextModelBodyReader {
 public:
  TextModelBodyReader(const char *begin, const char *end, Model &m, OwnedBlocks &blocks,
                      const TextModelReading &how)
      : begin_(begin),
        c_{begin, end},
        m_(m),
        blocks_(blocks),
        how_(how),
        strict_(how.checking == Checking::strict),
        counted_(begin),
        counted_lines_(how.place.line) {}

  std::optional<Error> read() {
    if (auto failure = read_kernel_fields()) return failure;
    if (auto failure = read_param_u()) return failure;
    if (auto failure = read_counts()) return failure;
    if (auto failure = read_support_vectors()) return failure;
    if (strict_) return check_end();
    return std::nullopt;
  }

 private:
  // The physical line of `at`, counted on from the last line an error needed.
  int64_t line_of(const char *at) {
    for (const char *nl;
         (nl = static_cast<const char *>(
              std::memchr(counted_, '\n', static_cast<std::size_t>(at - counted_)))) != nullptr;) {
      ++counted_lines_;
      counted_ = nl + 1;
    }
    return counted_lines_;
  }
  // Damage found at `at`: the message, with the line and the offset where
  // the body's place in its file is known.
  Error damage_at(const char *at, const std::string &what) {
    Error e = content_failure(how_.name, what);
    if (how_.place.line > 0) e.line = line_of(at);
    if (how_.place.offset >= 0) e.offset = how_.place.offset + (at - begin_);
    return e;
  }

  // Checked strictly: the first header field that does not parse, and where.
  void note_unparsed(const char *what, const char *at) {
    if (unparsed_ != nullptr) return;
    unparsed_ = what;
    unparsed_at_ = at;
  }
  std::optional<Error> unparsed_field() {
    if (!strict_ || unparsed_ == nullptr) return std::nullopt;
    return damage_at(unparsed_at_, std::string("the ") + unparsed_ + " is not a number");
  }
  // Each field is read as formatted input reads it. A field whose value
  // does not parse keeps its content, and the next read starts where this
  // one stopped, behind what the failed read consumed ("- 5" leaves " 5").
  void read_integer(int32_t &field, const char *what) {
    c_.skip_space();
    IntegerScan s;
    const char *at = c_.p;
    const bool parsed = scan_formatted_integer(c_.p, c_.end, s);
    c_.p = s.end;
    if (!parsed) {
      note_unparsed(what, at);
      return;
    }
    if (s.value < INT32_MIN || s.value > INT32_MAX) range_error_ = true;
    field = static_cast<int32_t>(s.value);
    c_.skip_line();
  }
  void read_real(double &field, const char *what) {
    c_.skip_space();
    RealScan s;
    const char *at = c_.p;
    const bool parsed = scan_formatted_real(c_.p, c_.end, s);
    c_.p = s.end;
    if (!parsed) {
      note_unparsed(what, at);
      return;
    }
    if (s.overflow) range_error_ = true;
    field = s.value;
    c_.skip_line();
  }

  std::optional<Error> read_kernel_fields() {
    read_integer(m_.kernel.kernel_type, "kernel type");
    read_integer(m_.kernel.param_d, "kernel parameter -d");
    read_real(m_.kernel.param_g, "kernel parameter -g");
    read_real(m_.kernel.param_s, "kernel parameter -s");
    read_real(m_.kernel.param_r, "kernel parameter -r");
    return unparsed_field();
  }

  std::optional<Error> read_param_u() {
    const std::string &name = how_.name;
    const char *hash =
        static_cast<const char *>(std::memchr(c_.p, '#', static_cast<std::size_t>(c_.end - c_.p)));
    std::size_t len = static_cast<std::size_t>((hash ? hash : c_.end) - c_.p);
    if (len == 0) return content_failure(name, "kernel parameter -u is empty");
    if (len > 49) return content_failure(name, "kernel parameter -u is longer than 49 characters");
    std::memcpy(m_.kernel.param_u, c_.p, len);
    std::memset(m_.kernel.param_u + len, 0, sizeof m_.kernel.param_u - len);
    // As a text, -u ends at a NUL; one that ends before it begins is empty.
    if (m_.kernel.param_u[0] == '\0') return content_failure(name, "kernel parameter -u is empty");
    // Where a failed read of -r stopped in front of a blank or a line end;
    // written back, the blank would be read over and the text would change.
    if (is_whitespace(m_.kernel.param_u[0])) {
      return content_failure(name, "kernel parameter -u begins with whitespace");
    }
    c_.p += len;
    c_.skip_line();
    return std::nullopt;
  }

  std::optional<Error> read_counts() {
    const std::string &name = how_.name;
    read_integer(m_.highest_feature, "highest feature index");
    read_integer(m_.doc_count, "number of training documents");
    read_integer(m_.sv_count, "number of support vectors plus 1");
    read_real(m_.b, "threshold");
    if (auto failure = unparsed_field()) return failure;
    if (range_error_)
      return content_failure(name, "a model parameter is beyond the range of its field");
    // Below 1 the number of support vectors would be negative.
    if (strict_ && m_.sv_count < 1) {
      return content_failure(name, "the number of support vectors plus 1 is " +
                                       std::to_string(m_.sv_count) + ", below 1");
    }
    if (m_.sv_count > 1 && static_cast<std::size_t>(m_.sv_count) > how_.slots) {
      return content_failure(name, "model file announces more support vectors than it has lines");
    }
    return std::nullopt;
  }

  std::optional<Error> read_support_vectors() {
    const std::size_t line_room =
        how_.line_length < 2 ? 1 : static_cast<std::size_t>(how_.line_length - 1);
    for (int32_t i = 1; i < m_.sv_count; ++i) {
      if (c_.p == c_.end) {
        return content_failure(how_.name, "model file ends before its " +
                                              std::to_string(m_.sv_count - 1) + " support vectors");
      }
      // One line as fgets reads it: up to its newline, at most line_room characters.
      const char *line = c_.p;
      std::size_t room = static_cast<std::size_t>(c_.end - line);
      if (room > line_room) room = line_room;
      const char *nl = static_cast<const char *>(std::memchr(line, '\n', room));
      const char *line_end = nl ? nl + 1 : line + room;
      c_.p = line_end;
      // The line's content stops at a NUL as a C string does.
      const char *nul = static_cast<const char *>(
          std::memchr(line, '\0', static_cast<std::size_t>(line_end - line)));
      if (auto failure = read_support_vector(i, line, nul ? nul : line_end)) return failure;
    }
    return std::nullopt;
  }

  // Support vector i from its line [line, text_end): the coefficient, then
  // the list.
  std::optional<Error> read_support_vector(int32_t i, const char *line, const char *text_end) {
    Cursor l{line, text_end};
    l.skip_space();
    const char *first_token = l.p;
    RealScan alpha;
    const bool have_alpha = scan_formatted_real(l.p, l.end, alpha) && !alpha.overflow;
    while (l.p < l.end && !is_whitespace(*l.p)) ++l.p;  // behind the first token
    // Strictly, the coefficient is the whole first token: in "1:1 2:-1" it
    // is missing, not 1.
    if (!have_alpha || (strict_ && alpha.end != l.p)) {
      return damage_at(first_token, "support vector " + std::to_string(i) +
                                        " does not begin with its coefficient");
    }
    m_.alphas[i] = alpha.value;
    if (auto failure = read_pairs(i, line, text_end, l)) return failure;
    m_.support_vectors[i] = keep_list();
    return std::nullopt;
  }

  // The pairs of support vector i, behind its coefficient at l, into pairs_.
  std::optional<Error> read_pairs(int32_t i, const char *line, const char *text_end, Cursor l) {
    const std::size_t limit = how_.pair_limit < 0 ? 0 : static_cast<std::size_t>(how_.pair_limit);
    pairs_.clear();
    int32_t previous = 0;  // the feature before, for the strict order
    for (;;) {
      Cursor scan = l;
      scan.skip_space();
      if (scan.p == scan.end) break;
      if (pairs_.size() >= limit) break;
      IntegerScan f;
      RealScan v;
      bool have_feature =
          scan_integer(scan.p, scan.end, f) && f.value >= INT32_MIN && f.value <= INT32_MAX;
      if (have_feature) feature_ = f.value;
      bool parsed = false;
      if (have_feature && f.end < scan.end && *f.end == ':') {
        Cursor after{f.end + 1, scan.end};
        after.skip_space();
        // A value that is finite as text but beyond a float's range does
        // not parse; "Inf" is infinite already and reads as itself.
        if (scan_formatted_real(after.p, after.end, v) && !v.overflow &&
            (std::isfinite(static_cast<float>(v.value)) || !std::isfinite(v.value))) {
          value_ = v.value;
          parsed = true;
        }
      }
      if (!parsed) {
        Error e = rule_failure(FormatRule::model_pair, "Parsing error while reading model!");
        e.line_text.assign(line, text_end);
        e.file = how_.name;
        e.line = how_.place.line > 0 ? line_of(scan.p) : 0;
        e.offset = how_.place.offset < 0 ? -1 : how_.place.offset + (scan.p - begin_);
        if (strict_ || !how_.on_bad_pair) return e;
        how_.on_bad_pair(e);
      }
      if (strict_ && feature_ <= previous) {
        const std::string what = "support vector " + std::to_string(i);
        if (previous == 0) {
          return damage_at(scan.p, what + " has feature " + std::to_string(feature_) + ", below 1");
        }
        return damage_at(scan.p, what + " has features out of strictly increasing order (" +
                                     std::to_string(previous) + " then " +
                                     std::to_string(feature_) + ")");
      }
      previous = static_cast<int32_t>(feature_);
      l.skip_space();
      while (l.p < l.end && !is_whitespace(*l.p)) ++l.p;
      pairs_.push_back(FeaturePair{static_cast<int32_t>(feature_), static_cast<float>(value_)});
    }
    return std::nullopt;
  }

  // The pairs read as a support vector of its own, in the model's blocks.
  Document *keep_list() {
    const std::size_t n = pairs_.size();
    FeaturePair *list = static_cast<FeaturePair *>(blocks_.allocate((n + 1) * sizeof(FeaturePair)));
    if (n) std::memcpy(list, pairs_.data(), n * sizeof(FeaturePair));
    list[n] = FeaturePair{0, 0.0f};
    Document *d = static_cast<Document *>(blocks_.allocate(sizeof(Document)));
    d->index = -1;
    d->qid = 0;
    d->cost = 1.0;
    d->features = list;
    d->norm_sq = static_cast<double>(sprod_ssIO(list, list));
    return d;
  }

  std::optional<Error> check_end() {
    c_.skip_space();
    if (c_.p == c_.end) return std::nullopt;
    const int32_t count = m_.sv_count > 1 ? m_.sv_count - 1 : 0;
    return damage_at(c_.p, "model file goes on after its " + std::to_string(count) +
                               (count == 1 ? " support vector" : " support vectors"));
  }

  const char *const begin_;
  Cursor c_;
  Model &m_;
  OwnedBlocks &blocks_;
  const TextModelReading &how_;
  const bool strict_;
  // Physical lines before counted_, counted as far as an error needed.
  const char *counted_;
  int64_t counted_lines_;
  bool range_error_ = false;
  const char *unparsed_ = nullptr;
  const char *unparsed_at_ = nullptr;
  GrowingArray<FeaturePair> pairs_;
  // The numbers of a pair that does not parse keep what the last one read,
  // from one support vector to the next too.
  int64_t feature_ = 0;
  double value_ = 0.0;
};

}  // namespace

std::optional<Error> read_text_model_body(const char *begin, const char *end, Model &m,
                                          OwnedBlocks &blocks, const TextModelReading &how) {
  return TextModelBodyReader(begin, end, m, blocks, how).read();
}

}  // namespace tallow
