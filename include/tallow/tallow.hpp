// The library's C++ face: example files and model files in both forms, the
// trainer and the decision values of a stored model. Nothing here prints,
// exits or aborts: every call hands back its result or an Error, running out
// of memory included, and every result owns its memory (RAII, movable). Only
// an exception out of the caller's own progress callback comes back to it
// as an exception (see Options::progress).
//
// Result<T> holds either a T or an Error:
//
//   auto set = tallow::read_examples("train.dat");
//   if (!set) { std::cerr << set.error().what() << "\n"; return 1; }
//   for (const tallow::Example &x : *set) use(x.label, x.pairs);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "records.h"

namespace tallow {

// ---------------------------------------------------------------- errors

enum class ErrorKind {
  io,                // opening, reading or writing a file failed (sys_errno says why)
  format,            // the bytes are not what the format promises
  out_of_memory,     // an allocation failed
  invalid_argument,  // the call was asked for something it can't do
};

// The rule of a text format that a failure broke, where one is named: the
// C interface prints more than the message for these. none for any other
// failure (then message, file and line say it all).
enum class FormatRule {
  none,
  example_empty_line,      // a line without a label
  example_label,           // the first item is no label
  example_item,            // an item that is neither qid, cost nor feature:value
  example_feature_below_1, // a feature number below the first
  example_feature_order,   // feature numbers that do not increase
  example_number_range,    // a number beyond the range of its field
  example_feature_limit,   // a feature number above the highest there may be
  example_line,            // a line that does not parse, for no reason above
  model_header,            // the first line is no model file's
  model_version,           // a model file of another version
  model_pair,              // a support vector's pair that does not parse
};

class Error {
 public:
  ErrorKind kind = ErrorKind::io;
  std::string message;    // what went wrong, e.g. "Features must be in increasing order!!!"
  std::string file;       // the path, "" for a memory buffer or a descriptor without one
  int64_t line = 0;       // physical line, counting every line of the file from 1; 0 when none
  int64_t offset = -1;    // byte offset in the file where known, else -1
  int sys_errno = 0;      // errno for ErrorKind::io (ENOMEM for out_of_memory)

  // Where a rule of a text format was broken, what broke it:
  FormatRule rule = FormatRule::none;
  std::string line_text;         // the line, as the file holds it (an example's cut at its '#')
  std::string item;              // the offending item of an example line
  int64_t examples_before = 0;   // examples read before the failing line
  int64_t previous_feature = 0;  // example_feature_order: the feature before,
  int64_t feature = 0;           // and the one that follows it

  // One line for people: "file:line: message (system text)", the system's
  // text left out where it is the message itself.
  std::string what() const;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Only on ok() / !ok() respectively.
  T &value() & { return std::get<0>(v_); }
  const T &value() const & { return std::get<0>(v_); }
  T &&value() && { return std::get<0>(std::move(v_)); }
  const Error &error() const & { return std::get<1>(v_); }
  Error &&error() && { return std::get<1>(std::move(v_)); }

  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// A call with nothing to hand back but its outcome.
struct Done {};
using Status = Result<Done>;

// ---------------------------------------------------------------- options

enum class ZeroBased { no, yes, automatic };

struct Options {
  // Threads for reading and training; 0: the CPUs this process may run on
  // (its affinity mask), or TALLOW_THREADS when that is set.
  unsigned threads = 0;
  // Text example files only. no: feature numbers start at 1 and 0 is an
  // error; yes: they start at 0; automatic: zero-based when feature 0
  // occurs anywhere in the file. In memory feature numbers always start at
  // 1: column c of the data is feature c + 1.
  ZeroBased zero_based = ZeroBased::no;
  // Called now and then during long work, never from two threads at once:
  // the work's stage ("reading", "training"), how far it is and of how much
  // (bytes, or passes; total 0 when unknown). An exception it throws stops
  // the work: once every thread of the call has ended and all the call took
  // is let go, the same exception leaves the call (the one case where a
  // call of this API throws).
  std::function<void(std::string_view stage, uint64_t done, uint64_t total)> progress;
};

// ---------------------------------------------------------------- signals

// While one lives, the library's calls on the thread that made it ask
// go_on(), on that thread, whether to go on: whenever a signal interrupts a
// wait for input or output (opening a FIFO, reading a pipe), and now and
// then, at most 20 times a second, while reading examples. When it answers
// false (or throws), the call ends with an io Error of EINTR. Without one, a
// wait that a signal interrupts is resumed. For front ends that handle
// signals themselves, as the Python module does Ctrl-C. Checks nest; each
// must end on the thread that made it, in the reverse order.
class InterruptCheck {
 public:
  explicit InterruptCheck(std::function<bool()> go_on);
  ~InterruptCheck();
  InterruptCheck(const InterruptCheck &) = delete;
  InterruptCheck &operator=(const InterruptCheck &) = delete;

 private:
  friend bool ask_interrupt_check();
  std::function<bool()> go_on_;
  InterruptCheck *outer_;
};

// ---------------------------------------------------------------- examples

// One example, viewed in place: its pairs end before the terminator.
struct Example {
  double label;
  int32_t qid;
  double cost;
  std::span<const FeaturePair> pairs;
};

class ExampleSet {
 public:
  class iterator;

  ExampleSet();
  ExampleSet(ExampleSet &&) noexcept;
  ExampleSet &operator=(ExampleSet &&) noexcept;
  ~ExampleSet();

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  Example operator[](std::size_t i) const;
  iterator begin() const;
  iterator end() const;

  // The highest feature number of the set (0 when no example has a pair).
  int32_t highest_feature() const noexcept;
  // Total pairs of all examples, terminators not counted.
  std::size_t nonzeros() const noexcept;
  // Whether the file was read as zero-based (text files; always false otherwise).
  bool zero_based() const noexcept;

  // The records as the C interface hands them out (owned by this set).
  const Document *documents() const noexcept;
  const double *labels() const noexcept;

  // Builds a set from examples (pairs copied; each list must be in
  // increasing order of features from 1 for the text writer).
  static Result<ExampleSet> from_examples(std::span<const Example> examples);

  struct Storage;
  explicit ExampleSet(std::unique_ptr<Storage> storage) noexcept;

 private:
  std::unique_ptr<Storage> s_;
};

class ExampleSet::iterator {
 public:
  using value_type = Example;
  using difference_type = std::ptrdiff_t;
  iterator() = default;
  iterator(const ExampleSet *set, std::size_t i) : set_(set), i_(i) {}
  Example operator*() const { return (*set_)[i_]; }
  iterator &operator++() { ++i_; return *this; }
  iterator operator++(int) { iterator t = *this; ++i_; return t; }
  bool operator==(const iterator &o) const { return i_ == o.i_; }
 private:
  const ExampleSet *set_ = nullptr;
  std::size_t i_ = 0;
};

enum class Form { text, binary };

// Reads an example file of either form (told from its first bytes; gzip'd
// input is read as its contents). Bytes after a binary file's data are an
// error here (the C interface passes over them).
Result<ExampleSet> read_examples(const std::string &path, const Options &options = {});
// From an open descriptor (read to its end, not closed); name is used in errors.
Result<ExampleSet> read_examples_fd(int fd, const std::string &name, const Options &options = {});
// From bytes in memory (not copied; they need only live for the call), gzip'd
// bytes as their contents.
Result<ExampleSet> read_examples_buffer(std::string_view bytes, const Options &options = {});

// Writes an example set; with zero_based, text feature numbers are written
// one lower (column numbers).
Status write_examples(const std::string &path, const ExampleSet &set, Form form,
                      bool zero_based = false);

// An example file as compressed sparse rows: the pairs of example i are
// entries indptr[i] to indptr[i + 1] of indices and data, column c standing
// for feature c + 1, in the order of the file. The columns of a text file
// increase within each row; a binary file's lists may hold theirs in any
// order (sorted says whether they all increase), but a feature below 1 in
// one is an error. The values of a text file are the correctly rounded
// doubles of their decimal text (the float32 of a pair is rounded from
// these); those of a binary file are its float32s.
struct CsrExamples {
  std::size_t rows = 0;
  std::size_t nonzeros = 0;
  int32_t highest_feature = 0;  // the highest feature anywhere; 0 when no example has a pair
  bool zero_based = false;      // as for ExampleSet::zero_based
  bool sorted = true;           // the columns strictly increase within every row
  std::shared_ptr<int64_t[]> indptr;   // rows + 1
  std::shared_ptr<int32_t[]> indices;  // nonzeros
  std::shared_ptr<double[]> data;      // nonzeros
  std::shared_ptr<double[]> labels;    // rows
  std::shared_ptr<int32_t[]> qids;     // rows; 0 where an example has none
  std::shared_ptr<double[]> costs;     // rows; 1 where an example has none
};

// Reads an example file of either form into CSR arrays, with the same
// grammar, limits and errors as read_examples.
Result<CsrExamples> read_examples_csr(const std::string &path, const Options &options = {});

// ---------------------------------------------------------------- models

// A model in the library's general form, owning its support vectors.
class ModelFile {
 public:
  ModelFile();
  ModelFile(ModelFile &&) noexcept;
  ModelFile &operator=(ModelFile &&) noexcept;
  ~ModelFile();

  // The record as the C interface knows it (owned by this object).
  const Model &model() const noexcept;
  Model &model() noexcept;

  struct Storage;
  explicit ModelFile(std::unique_ptr<Storage> storage) noexcept;

 private:
  std::unique_ptr<Storage> s_;
};

// Reads a model file of either form. Any damage is an error here, where the
// C interface reads as the formats define it: a pair that doesn't parse, a
// header field that is no number, a support vector line without its
// coefficient or with features out of strictly increasing order from 1, a
// support vector count below 1, lines after the last support vector, bytes
// after a binary model's data.
Result<ModelFile> read_model(const std::string &path);
// From an open descriptor (read to its end, not closed); name is used in errors.
Result<ModelFile> read_model_fd(int fd, const std::string &name);
Status write_model(const std::string &path, const ModelFile &model, Form form);

// ---------------------------------------------------------------- training

struct Training {
  int32_t examples = 0;       // first report line
  double radius = 0.0;        // R, second report line
  int32_t errors = 0;         // misclassified by the final rule
  double error_percent = 0.0; // third report line (NaN for an empty set)
  int32_t passes_run = 0;     // passes actually run (a clean pass ends training)
  double bias = 0.0;          // the perceptron's b (the model stores -b)
  std::vector<float> weights; // weight of feature f at f - 1, f = 1..highest_feature
  ModelFile model;            // the model tallow_fit writes
};

// The perceptron exactly as tallow_fit runs it: passes is the iteration
// count (0 or less: none).
Result<Training> train(const ExampleSet &set, int32_t passes, const Options &options = {});

// The decision value of every example under a model (what tallow_apply
// prints), in extended precision rounded to double.
Result<std::vector<double>> decision_values(const ModelFile &model, const ExampleSet &set);

// The thread count that Options::threads = 0 stands for.
unsigned default_threads();

}  // namespace tallow
