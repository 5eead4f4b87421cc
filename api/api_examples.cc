// The C++ API for example files: ExampleSet and reading and writing it.
#include <cstring>
#include <exception>

#include "api_reading.h"
#include "binary_examples.h"
#include "byte_source.h"
#include "either_form_examples.h"
#include "error_values.h"
#include "example_check.h"
#include "example_records.h"
#include "tallow.hpp"
#include "text_example_writer.h"
#include "threads.h"

namespace tallow {

// A default-made or moved-from set has a null s_. The accessors that test s_ then report an empty
// set: size 0, no documents, no labels, highest feature 0.
ExampleSet::ExampleSet() = default;
ExampleSet::ExampleSet(std::unique_ptr<Storage> storage) noexcept : s_(std::move(storage)) {}
ExampleSet::ExampleSet(ExampleSet &&) noexcept = default;
ExampleSet &ExampleSet::operator=(ExampleSet &&) noexcept = default;
ExampleSet::~ExampleSet() = default;

std::size_t ExampleSet::size() const noexcept {
  return s_ ? static_cast<std::size_t>(s_->count) : 0;
}

// Neither i nor s_ is checked, so i must be below size(). The pairs end at the entry whose feature
// is 0, and they are counted on every call: a list 3, 7, 0 gives n = 2. The span returned points
// into the set's own storage, so it must not outlive that storage.
Example ExampleSet::operator[](std::size_t i) const {
  const Document &d = s_->docs[i];
  std::size_t n = 0;
  while (d.features[n].feature != 0) ++n;
  return Example{s_->labels[i], d.qid, d.cost, std::span<const FeaturePair>(d.features, n)};
}

ExampleSet::iterator ExampleSet::begin() const { return iterator(this, 0); }
ExampleSet::iterator ExampleSet::end() const { return iterator(this, size()); }

int32_t ExampleSet::highest_feature() const noexcept { return s_ ? s_->highest_feature : 0; }

// Walks every list up to its 0 entry, so the cost grows with the whole set; keep the result rather
// than calling this in a loop. With a null s_ size() is 0 and the body is not entered.
std::size_t ExampleSet::nonzeros() const noexcept {
  std::size_t total = 0;
  for (std::size_t i = 0; i < size(); ++i) {
    for (const FeaturePair *p = s_->docs[i].features; p->feature != 0; ++p) ++total;
  }
  return total;
}

bool ExampleSet::zero_based() const noexcept { return s_ && s_->zero_based; }
const Document *ExampleSet::documents() const noexcept { return s_ ? s_->docs : nullptr; }
const double *ExampleSet::labels() const noexcept { return s_ ? s_->labels : nullptr; }

// Works in two passes: the first checks every example and adds up the room needed, the second
// copies into arrays allocated once. Nothing is allocated for pairs until all examples have
// passed, and the result shares no memory with the caller's pairs.
Result<ExampleSet> ExampleSet::from_examples(std::span<const Example> examples) {
  std::unique_ptr<Storage> s;
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    // The count and each document's index are kept as int32_t, so the casts below rely on this
    // limit.
    if (examples.size() > static_cast<std::size_t>(INT32_MAX)) {
      return invalid_argument_error("more than 2147483647 examples");
    }
    s = std::make_unique<Storage>();
    std::size_t total = 0;
    for (std::size_t i = 0; i < examples.size(); ++i) {
      // Starting from 0 refuses feature 0, which would end a list early, along with negative
      // numbers. The <= also refuses a repeated feature: 2, 5, 5 fails at the second 5.
      int32_t previous = 0;
      for (const FeaturePair &p : examples[i].pairs) {
        if (p.feature <= previous) {
          return invalid_argument_error("example " + std::to_string(i) +
                                        ": feature numbers must increase from 1");
        }
        previous = p.feature;
      }
      // As the numbers increase, the last one is the example's highest; an example without pairs
      // leaves 0 here.
      if (previous > s->highest_feature) s->highest_feature = previous;
      // One more entry per example for the closing 0: examples of 3 and 0 pairs need 4 + 1 = 5
      // entries.
      total += examples[i].pairs.size() + 1;
    }
    const std::size_t n = examples.size();
    s->docs = static_cast<Document *>(s->blocks.allocate(n * sizeof(Document)));
    s->labels = static_cast<double *>(s->blocks.allocate(n * sizeof(double)));
    FeaturePair *pairs =
        static_cast<FeaturePair *>(s->blocks.allocate(total * sizeof(FeaturePair)));
    for (std::size_t i = 0; i < n; ++i) {
      const Example &x = examples[i];
      // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!x.pairs.empty())
        std::memcpy(pairs, x.pairs.data(), x.pairs.size() * sizeof(FeaturePair));
      // Has to be in place before the norm is taken below, since sprod_ssIO gets no length and
      // relies on the list's end mark.
      pairs[x.pairs.size()] = FeaturePair{0, 0.0f};
      Document &d = s->docs[i];
      d.index = static_cast<int32_t>(i);
      d.qid = x.qid;
      d.cost = x.cost;
      d.features = pairs;
      d.norm_sq = static_cast<double>(sprod_ssIO(pairs, pairs));
      s->labels[i] = x.label;
      // Steps over the closing entry too, matching the + 1 counted in the first pass.
      pairs += x.pairs.size() + 1;
    }
    s->count = static_cast<int32_t>(n);
    return std::nullopt;
  });
  if (error) return std::move(*error);
  return ExampleSet(std::move(s));
}

// An empty span can also mean that the counts were not kept: from_examples does not fill them.
// Callers must not read it as a set without pairs.
std::span<const int32_t> ExampleSet::pair_counts() const noexcept {
  if (!s_) return {};
  return std::span<const int32_t>(s_->pair_counts.data(), s_->pair_counts.size());
}

Result<ExampleSet> read_examples_from(ByteSource &source, const std::string &name,
                                      const Options &options, bool &binary) {
  std::unique_ptr<ExampleSet::Storage> s;
  // What the caller's progress callback threw (on whichever thread called
  // it): the read is stopped, and once it has ended and let go of all it
  // took, the exception leaves this call as itself.
  std::exception_ptr thrown;
  // The storage and the exception slot are declared outside the guarded call because both are
  // needed after it ends.
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    s = std::make_unique<ExampleSet::Storage>();
    ReadEvents events = progress_events(options, thrown);
    return read_examples(source, name, *s, binary, thread_count(options.threads), events,
                         options.zero_based, Checking::strict, true, options.range);
  });
  // Tested before error, since a read stopped by the callback may also come back as an error, and
  // the caller's own exception must win.
  if (thrown) std::rethrow_exception(thrown);
  if (error) return std::move(*error);
  return ExampleSet(std::move(s));
}

namespace {

Result<ExampleSet> read_from(ByteSource &source, const std::string &name, const Options &options) {
  bool binary = false;
  return read_examples_from(source, name, options, binary);
}

}  // namespace

Result<ExampleSet> read_examples(const std::string &path, const Options &options) {
  return read_attached<ExampleSet>(
      path, [&](ByteSource &source) { return source.open(path.c_str()); },
      [&](ByteSource &source) { return read_from(source, path, options); });
}

Result<ExampleSet> read_examples_fd(int fd, const std::string &name, const Options &options) {
  return read_attached<ExampleSet>(
      name, [&](ByteSource &source) { return source.attach_descriptor(fd); },
      [&](ByteSource &source) { return read_from(source, name, options); });
}

Result<ExampleSet> read_examples_buffer(std::string_view bytes, const Options &options) {
  return read_attached<ExampleSet>(
      "", [&](ByteSource &source) { return source.attach_memory(bytes.data(), bytes.size()); },
      [&](ByteSource &source) { return read_from(source, "", options); });
}

Result<ExampleSet> read_examples(ByteReader &reader, const std::string &name,
                                 const Options &options) {
  return read_attached<ExampleSet>(
      name, [&](ByteSource &source) { return source.attach_reader(reader); },
      [&](ByteSource &source) { return read_from(source, name, options); });
}

// Writes nothing. Counts that were not kept are passed as null, not as a pointer to an empty
// array.
Status check_writable(const ExampleSet &set, Form form, const std::string &name, bool zero_based) {
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    const std::span<const int32_t> counts = set.pair_counts();
    return check_examples_writable(set.documents(), set.labels(), static_cast<int32_t>(set.size()),
                                   counts.empty() ? nullptr : counts.data(), form == Form::text,
                                   name, zero_based);
  });
  if (error) return std::move(*error);
  return Done{};
}

namespace {

// The caller must have made whatever checks it wants first. zero_based and comment_lines reach the
// text writer only.
Status write_unchecked(const std::string &path, const ExampleSet &set, Form form, bool zero_based,
                       std::string_view comment_lines) {
  const int32_t count = static_cast<int32_t>(set.size());
  const std::optional<Error> error = guarded([&] {
    return form == Form::binary
               ? write_binary_examples(path.c_str(), set.documents(), set.labels(), count)
               : write_text_examples(path.c_str(), set.documents(), set.labels(), count, zero_based,
                                     comment_lines);
  });
  if (error) return *error;
  return Done{};
}

}  // namespace

// The check is given the name of the input the set came from, not of the output, and a set that
// fails it is never written.
Status rewrite_examples(const std::string &path, const ExampleSet &set, Form form,
                        const std::string &source) {
  if (Status checked = check_writable(set, form, source); !checked) return checked;
  return write_unchecked(path, set, form, false, {});
}

namespace {

// Whether text is whole comment lines (or nothing).
bool whole_comment_lines(std::string_view text) {
  if (text.empty()) return true;
  // The loop below depends on this: with a final line end, find always succeeds. Without one it
  // would return npos, and npos + 1 wraps to 0, starting over without end.
  if (text.back() != '\n') return false;
  // Visits the start of each line: "#a\n#b\n" is tested at 0 and 3, and stops at 6, its size. A
  // blank line fails, as it starts with '\n'.
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    if (text[at] != '#') return false;
  }
  return true;
}

}  // namespace

Status write_examples(const std::string &path, const ExampleSet &set, Form form, bool zero_based,
                      std::string_view comment_lines) {
  if (!comment_lines.empty() && form != Form::text) {
    return invalid_argument_error("the binary form holds no comment lines");
  }
  if (!whole_comment_lines(comment_lines)) {
    return invalid_argument_error("comment lines must each begin with '#' and end with a line end");
  }
  const int32_t count = static_cast<int32_t>(set.size());
  if (form == Form::text) {
    // A set the text form can't give back is refused before the file is
    // opened: the caller's set is at fault, not a file.
    if (auto failure = check_examples_writable(set.documents(), set.labels(), count, nullptr, true,
                                               path, zero_based)) {
      // Changed after the check because check_examples_writable chooses a kind of its own; the
      // rest of the error is kept.
      failure->kind = ErrorKind::invalid_argument;
      return *failure;
    }
  }
  return write_unchecked(path, set, form, zero_based, comment_lines);
}

}  // namespace tallow
