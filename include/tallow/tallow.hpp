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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "byte_reader.hpp"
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

  // A set read from a binary file: each example's pair count as the file
  // gives it, terminator included. A list ends at its first terminator (a
  // pair of feature 0), which a binary file may hold before the count's
  // end; the pairs behind it are not in the set. Empty for a set read from
  // a text file or built in memory, whose lists all end where they say.
  std::span<const int32_t> pair_counts() const noexcept;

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
  iterator &operator++() {
    ++i_;
    return *this;
  }
  iterator operator++(int) {
    iterator t = *this;
    ++i_;
    return t;
  }
  bool operator==(const iterator &o) const { return i_ == o.i_; }

 private:
  const ExampleSet *set_ = nullptr;
  std::size_t i_ = 0;
};

enum class Form { text, binary };

// Reads an example file of either form (told from its first bytes; gzip'd
// input is read as its contents). Bytes after a binary file's data are an
// error here (the C interface passes over them). With options.range, only
// that part of a text file (the positions counted in its contents where it
// is gzip'd, from where a descriptor stands); a stream is read no further
// than the part's last line.
Result<ExampleSet> read_examples(const std::string &path, const Options &options = {});
// From an open descriptor (read to its end, not closed); name is used in errors.
Result<ExampleSet> read_examples_fd(int fd, const std::string &name, const Options &options = {});
// From bytes in memory (not copied; they need only live for the call), gzip'd
// bytes as their contents.
Result<ExampleSet> read_examples_buffer(std::string_view bytes, const Options &options = {});
// From a reader of the caller's, read as a pipe is, gzip'd bytes as their
// contents; name is used in errors.
Result<ExampleSet> read_examples(ByteReader &reader, const std::string &name,
                                 const Options &options = {});

// Writes an example set; with zero_based, text feature numbers are written
// one lower (column numbers). comment_lines, text form only, go to the top of
// the file: whole lines that each begin with '#' and end with '\n' (the
// reader passes over them), else the call fails before the file is opened.
// A set the text form can't give back (check_writable) is refused so too.
Status write_examples(const std::string &path, const ExampleSet &set, Form form,
                      bool zero_based = false, std::string_view comment_lines = {});

// Whether the set, written in `form` (with zero_based as write_examples
// takes it), reads back as the same set. Neither form gives back a list
// that ends at a terminator before its pair count (pair_counts()); the text
// form holds only feature numbers from 1 up to the highest there may be, in
// strictly increasing order, and finite labels, costs and values. The
// failure, a format Error of `name` (the file the set was read from, "" for
// none), names the first example, counted from 0, that can't be written.
Status check_writable(const ExampleSet &set, Form form, const std::string &name,
                      bool zero_based = false);

// Writes a set read from the file `source` in `form`, as tallow_convert
// does: a set that check_writable(set, form, source) refuses is refused so,
// before the file is opened, in either form.
Status rewrite_examples(const std::string &path, const ExampleSet &set, Form form,
                        const std::string &source);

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
  int32_t highest_feature = 0;         // the highest feature anywhere; 0 when no example has a pair
  bool zero_based = false;             // as for ExampleSet::zero_based
  bool sorted = true;                  // the columns strictly increase within every row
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
// From a reader of the caller's, as read_examples takes one.
Result<CsrExamples> read_examples_csr(ByteReader &reader, const std::string &name,
                                      const Options &options = {});

// ---------------------------------------------------------------- matrices

// A caller's matrix in compressed sparse rows, as numpy and scipy hold one:
// the entries of row i are indptr[i] to indptr[i + 1] of indices and data,
// column c standing for feature c + 1. The arrays are the caller's, read
// where they lie and never written; each is of 32 or 64 bits (data: float
// or double, a double rounded to float as a file stores it).
struct CsrMatrixView {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::size_t nonzeros = 0;
  const void *indptr = nullptr;  // rows + 1
  const void *indices = nullptr;
  const void *data = nullptr;
  bool indptr_64 = true;    // int64, else int32
  bool indices_64 = false;  // int64, else int32
  bool data_64 = true;      // double, else float
};

// The rows of a CsrMatrixView made ready for training and decisions: its
// shape checked and looked at, on all cores. Only what the caller's arrays
// lack is made here: indptr in 64 bits, indices in 32 (where they are not),
// and for training each row's norm. The caller's arrays must outlive it.
struct CsrRowsStorage;

class CsrRows {
 public:
  CsrRows();
  CsrRows(CsrRows &&) noexcept;
  CsrRows &operator=(CsrRows &&) noexcept;
  ~CsrRows();

  // Fails (an invalid argument) where the arrays are no matrix: indptr not
  // from 0 to nonzeros or decreasing, a column outside 0 to columns - 1, or
  // columns beyond int32. for_training: the rows' norms are made too.
  static Result<CsrRows> of(const CsrMatrixView &matrix, bool for_training,
                            const Options &options = {});

  std::size_t size() const noexcept;
  // Whether the columns strictly increase in every row (no column twice):
  // what training asks of a matrix.
  bool canonical() const noexcept;
  // The highest feature number of any row (0 when no row has an entry).
  int32_t highest_feature() const noexcept;
  std::size_t nonzeros() const noexcept;
  // Whether every value is finite as the caller stored it (a double beyond
  // a float's range is, though it rounds to infinity).
  bool finite() const noexcept;

  // What it holds (that of no rows for a CsrRows made empty or moved from).
  const CsrRowsStorage &storage() const noexcept;

 private:
  explicit CsrRows(std::unique_ptr<CsrRowsStorage> s) noexcept;
  std::unique_ptr<CsrRowsStorage> s_;
};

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
// The model as its text file holds it, made in memory on the threads of
// options.threads: each number as writing the text form and reading it back
// gives it (b and the weights to 8 significant digits, pairs of weight 0
// left out). Only for a model that text_form_in_memory takes (an invalid
// argument otherwise): a linear rule of one support vector with the kernel
// parameters and coefficient that the trainer gives it.
bool text_form_in_memory(const ModelFile &model) noexcept;
Result<ModelFile> text_form(const ModelFile &model, const Options &options = {});

// ---------------------------------------------------------------- either file

// A file that holds a model or examples, whichever it is, in the form it
// was in.
struct ModelOrExamples {
  Form form = Form::text;
  std::variant<ExampleSet, ModelFile> contents;

  bool is_model() const noexcept { return contents.index() == 1; }
  // Only when !is_model() / is_model() respectively.
  ExampleSet &examples() { return std::get<0>(contents); }
  const ExampleSet &examples() const { return std::get<0>(contents); }
  ModelFile &model() { return std::get<1>(contents); }
  const ModelFile &model() const { return std::get<1>(contents); }
};

// Reads a model file or an example file of either form, told apart by the
// first line and read on from there, so that a pipe read once will do: a
// line that starts as a model file's header makes it a model file (with
// the checks of read_model), anything else an example file (with those of
// read_examples, which options go to).
Result<ModelOrExamples> read_model_or_examples(const std::string &path,
                                               const Options &options = {});
// From an open descriptor (read to its end, not closed); name is used in errors.
Result<ModelOrExamples> read_model_or_examples_fd(int fd, const std::string &name,
                                                  const Options &options = {});

// ---------------------------------------------------------------- conversion

// What convert() rewrites, and where.
struct Conversion {
  std::string input;        // the file read, unless input_fd is set
  int input_fd = -1;        // an open descriptor, read from where it stands (not closed)
  std::string input_name;   // the input in errors ("": input)
  std::string output;       // the file written, opened as write_examples opens it
  std::string output_name;  // the output in the errors of writing it ("": output)
  std::optional<Form> to;   // the form written; by default the one the input is not in
};

// Rewrites a model file or an example file, told apart and checked as
// read_model_or_examples does, in `to`'s form, with the refusals of
// rewrite_examples before anything is written: what tallow_convert does,
// byte for byte. An example file that changes form, and a binary one
// written as binary, is streamed: the memory taken stays bounded however
// large the file is, and what has to wait for the end of the input (the
// binary form's count and arrays come before its lists) waits in unnamed
// spool files beside the output ($TMPDIR or /tmp for a stream). Models
// and a text example file written as text are read whole first.
Status convert(const Conversion &conversion, const Options &options = {});

// ---------------------------------------------------------------- training

struct Training {
  int32_t examples = 0;        // first report line
  double radius = 0.0;         // R, second report line
  int32_t errors = 0;          // misclassified by the final rule
  double error_percent = 0.0;  // third report line (NaN for an empty set)
  int32_t passes_run = 0;      // passes actually run (a clean pass ends training)
  double bias = 0.0;           // the perceptron's b (the model stores -b)
  std::vector<float> weights;  // weight of feature f at f - 1, f = 1..highest_feature
  ModelFile model;             // the model tallow_fit writes
};

// The steps of training after its checks, in the order they run.
enum class TrainingStep { radius, set_up, passes, error_count };

// What train() may be told beyond Options.
struct TrainingOptions {
  // The file the set was read from, "" for none: the errors about the set
  // (a label or value that is not finite, a weight list that is more than
  // the process can have) name it.
  std::string name;
  // Only the weights that training set are named in the model, and
  // Training::weights stays empty: the weight list is neither copied nor
  // written where training left it alone (the model tallow_fit writes).
  // Otherwise the model holds the dense vector (1, w1), ..., (highest, w_highest).
  bool lean = false;
  // Called on the caller's thread as each step ends, with what is known so
  // far: examples and radius from radius on, passes_run from passes on,
  // errors and error_percent from error_count on; bias and weights only in
  // the result. An exception it throws ends the training and, once all it
  // took is let go, leaves train() as itself (as one from Options::progress).
  std::function<void(TrainingStep step, const Training &so_far)> after_step;
  // train_file only: how it holds the set. automatic: in memory where it
  // fits in what this process may have (the limits the weight list's room
  // check reads), else read again for every pass; always: read again for
  // every pass (a way for tests to take that path on a small set), an input
  // that can't be read twice from a binary file of its own; never: in
  // memory. The result is
  // the same either way.
  enum class Streaming { automatic, always, never };
  Streaming streaming = Streaming::automatic;
};

// The perceptron exactly as tallow_fit runs it: passes is the iteration
// count (0 or less: none). Before anything is allocated it fails when a
// label or value is not finite, or when the weight list of the highest
// feature number is more than this process can have ("highest feature
// number H needs a weight list of S, more than this process can have").
Result<Training> train(const ExampleSet &set, int32_t passes, const Options &options = {});
Result<Training> train(const ExampleSet &set, int32_t passes, const Options &options,
                       const TrainingOptions &training);
// The same on the rows of a matrix made for training, read where they lie,
// with one label per row: the model and figures of the same rows as an
// ExampleSet. Fails (an invalid argument) for rows that are not canonical.
Result<Training> train(const CsrRows &rows, const double *labels, int32_t passes,
                       const Options &options = {}, const TrainingOptions &training = {});

// The example file at path, trained on as read_examples and train do it,
// with the same result and errors (a fault of the file named as
// read_examples names it, before any training). Where the set is not held
// in memory (TrainingOptions::streaming), the file is read once for its
// faults, size and R, then again for each pass and for the error count, a
// binary file as it lies and a text file parsed anew, ahead of the trainer
// on the other cores; the memory it takes is then about the weight list's.
// An input that can't be read twice (a pipe, gzip) is held in memory
// where its set fits; otherwise (and always with Streaming::always) it is
// trained from a binary example file in a file without a name in the
// temporary directory (TMPDIR, else /tmp), which goes with the process
// however it ends: a text is converted as it is read (held until its set
// grows past the room, then spooled there), a binary input copied as it is.
// TrainingOptions::name, when empty, is taken to be path.
Result<Training> train_file(const std::string &path, int32_t passes, const Options &options = {},
                            const TrainingOptions &training = {});
// Whether train_file would read the set at path again for every pass
// rather than hold it in memory; fails as opening the file fails. For an
// input that can't be read twice (a pipe, gzip), whether it may: true but
// with Streaming::never, since only its read tells whether its set fits.
// Anything but a regular file (a pipe) is not opened.
Result<bool> trains_streamed(const std::string &path, const Options &options = {},
                             const TrainingOptions &training = {});

// ---------------------------------------------------------------- decisions

// A model's decision function: the sum over its support vectors of alpha
// times the kernel of the support vector and the example, minus b, in
// extended precision. The model must outlive it.
struct DecisionRuleState;

class DecisionFunction {
 public:
  // Fails (a format Error of `name`, the file the model was read from) for a
  // model whose kernel type is none of the four (0 linear, 1 polynomial,
  // 2 radial, 3 sigmoid).
  static Result<DecisionFunction> of(const ModelFile &model, const std::string &name = "");

  DecisionFunction(DecisionFunction &&) noexcept;
  DecisionFunction &operator=(DecisionFunction &&) noexcept;
  ~DecisionFunction();

  // The decision value of one example (its list ends at its terminator).
  long double operator()(const Document &example) const;

 private:
  explicit DecisionFunction(std::unique_ptr<DecisionRuleState> rule) noexcept;
  std::unique_ptr<DecisionRuleState> rule_;
};

// The decision value of every example under a model (what tallow_apply
// prints), in extended precision rounded to double.
Result<std::vector<double>> decision_values(const ModelFile &model, const ExampleSet &set);
// The same for the rows of a matrix, each row's entries its list in their
// order, on the threads of options.threads; into values (rows.size() of
// them).
Status decision_values(const ModelFile &model, const CsrRows &rows, double *values,
                       const Options &options = {});
// What a look at a matrix's entries found (see below).
struct MatrixEntries {
  bool finite = true;     // every value finite as stored
  bool canonical = true;  // the columns strictly increase in every row
};
// The same straight from a caller's matrix, its entries looked at in the
// same pass as they are decided: fails as CsrRows::of fails for arrays that
// are no matrix, and says whether the values were all finite and the rows
// canonical.
Result<MatrixEntries> decision_values(const ModelFile &model, const CsrMatrixView &matrix,
                                      double *values, const Options &options = {});

// ---------------------------------------------------------------- output files

// A file written whole or not at all, as the library writes its own: a
// regular file at the path (or nothing yet) is written beside its place
// and takes it, with the old file's permissions, only once every byte is
// written and closed; until then, and for good when anything fails, the
// file that was there stays as it was. A descriptor of the process
// (/dev/stdout, /dev/fd/N) is written at its offset, and anything else (a
// pipe, a terminal) straight. Every write and the close are checked.
struct OutputFileState;

class FileWriter {
 public:
  static Result<FileWriter> open(const std::string &path);

  FileWriter(FileWriter &&) noexcept;
  FileWriter &operator=(FileWriter &&) noexcept;
  // Without close(), the file that was at the path stays, and what was
  // written is gone.
  ~FileWriter();

  // Buffered; a failure shows at close().
  void write(std::string_view bytes);
  // Puts the file in place; the first failure of any write, the close or
  // the rename is the error (an io Error of the path).
  Status close();

 private:
  explicit FileWriter(std::unique_ptr<OutputFileState> file, std::string path) noexcept;
  std::unique_ptr<OutputFileState> file_;
  std::string path_;
};

// For a program: removes the files that are still being written beside
// their place (FileWriter, and every writer of the library) when a signal
// ends the process, then ends it by that signal. It handles each signal
// that ends a process by default and is not a fault of the process itself,
// unless it is ignored; not SIGPIPE and SIGXFSZ, which a program ignores so
// that a write to a closed pipe or beyond the file size limit fails and is
// reported. The library never installs a handler on its own; call this
// first thing in main.
void remove_unfinished_files_on_signals();

// The Error of a failed open, read or write of `path` with the system's
// errno, as the library makes it (an io Error).
Error io_error(const std::string &path, int sys_errno);

// The thread count that Options::threads = 0 stands for.
unsigned default_threads();

}  // namespace tallow
