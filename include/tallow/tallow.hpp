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

#include "error.hpp"
#include "interrupt.hpp"
#include "options.hpp"
#include "records.h"

namespace tallow {

// ---------------------------------------------------------------- examples

// One example, viewed in place: its pairs end before the terminator.
struct Example {
  double label;
  int32_t qid;
  double cost;
  std::span<const FeaturePair> pairs;
};

// What a set holds: the records the readers make (the library's own).
struct ExampleRecords;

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

  using Storage = ExampleRecords;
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
// What a model holds: the record the readers make (the library's own).
struct ModelRecords;

class ModelFile {
 public:
  ModelFile();
  ModelFile(ModelFile &&) noexcept;
  ModelFile &operator=(ModelFile &&) noexcept;
  ~ModelFile();

  // The record as the C interface knows it (owned by this object).
  const Model &model() const noexcept;
  Model &model() noexcept;

  using Storage = ModelRecords;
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
