// The library's C interface: every function of fileio.h. Each opens its file
// once, calls the core, and turns an Error into its message and exit status
// 1; the progress lines are printed here, under `verbosity`. The records it
// hands out are kept alive until the process ends.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "binary_examples.h"
#include "binary_model.h"
#include "either_form_examples.h"
#include "either_form_model.h"
#include "error_report.h"
#include "example_line.h"
#include "fileio.h"
#include "header_scan.h"
#include "kept_records.h"
#include "text_example_reader.h"
#include "text_example_writer.h"
#include "text_model.h"
#include "text_prescan.h"
#include "threads.h"

using namespace tallow;

namespace {

// Runs f; an allocation that fails in it (in the interface or in the core,
// which lets std::bad_alloc pass) ends the process as my_mallocIO does.
template <typename F>
auto or_out_of_memory(F &&f) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    die_out_of_memory();
  }
}

// Returns only when there is no error, so code behind a check can rely on the step having
// succeeded.
void check(const std::optional<Error> &error) {
  if (error) die(*error);
}

void open_or_die(ByteSource &source, const char *file) {
  if (ReadFailure failure = source.open(file)) die(file_failure(file, failure));
}

// The progress lines of the readers, printed while verbosity is above 0.
ReadEvents progress_lines() {
  // With verbosity at 0 or below the events go back without any callbacks set, and the readers
  // print nothing.
  ReadEvents events;
  if (verbosity <= 0) return events;
  events.form = [](bool binary) {
    std::puts(binary ? "Reading binary document file." : "Reading ascii document file.");
  };
  events.text_start = [] {
    std::printf("Scanning examples...");
    std::fflush(stdout);
    std::puts("done");
    std::fflush(stdout);
  };
  // The count last shown lives on the heap because the callback outlives this function and needs
  // it from one call to the next.
  auto shown = std::make_shared<int64_t>(0);
  events.joined = [shown](int64_t examples, uint64_t, uint64_t) {
    // Prints each multiple of 100 passed since the last call. With 250 shown before and 520
    // examples now, n starts at 300 and the line gains 300.., 400.. and 500..; the next call
    // starts at 600.
    for (int64_t n = (*shown / 100 + 1) * 100; n <= examples; n += 100) {
      std::printf("%ld..", static_cast<long>(n));
      std::fflush(stdout);
    }
    *shown = examples;
    return true;
  };
  return events;
}

void hand_out(std::unique_ptr<ExampleRecords> set, Document **docs, double **labels,
              int32_t *highest, int32_t *count) {
  // The set is handed to the keeper before its pointers are given out. The caller gets bare
  // pointers into it, which stay valid until the process ends and are not the caller's to free.
  const ExampleRecords &kept = keep_until_exit(std::move(set));
  *docs = kept.docs;
  *labels = kept.labels;
  *highest = kept.highest_feature;
  *count = kept.count;
}

// Reads file into records that are kept until the process ends and hands
// them out; read(source, set) is the reader. The readers run on the default
// count of threads.
template <typename Read>
void read_documents_with(const char *file, Document **docs, double **labels,
                         int32_t *highest_feature, int32_t *count, Read &&read) {
  // The caller's outputs are written last, after check has passed, so they are never filled from a
  // set that was read only in part. The source closes its file when the lambda ends; the records
  // don't depend on it.
  or_out_of_memory([&] {
    ByteSource source;
    open_or_die(source, file);
    auto set = std::make_unique<ExampleRecords>();
    check(read(source, *set));
    hand_out(std::move(set), docs, labels, highest_feature, count);
  });
}

// For 64-bit counts that go out through int32 fields: 3000000000 becomes 2147483647 rather than
// wrapping to a negative number. Only the upper end is tested.
int32_t clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

// Streams handed in by callers are named like this in messages.
const char *const kStreamName = "model file";

}  // namespace

extern "C" {

int32_t ORVL_read_documents(const char *file, Document **docs, double **labels,
                            int32_t *highest_feature, int32_t *count) {
  // Set through the reference by read_examples while it finds out the form, and read only after
  // read_documents_with has returned.
  bool binary = false;
  read_documents_with(file, docs, labels, highest_feature, count,
                      [&](ByteSource &source, ExampleRecords &set) {
                        return read_examples(source, file, set, binary, default_threads(),
                                             progress_lines(), ZeroBased::no, Checking::as_defined);
                      });
  return binary ? 1 : 0;
}

void ORVL_read_documents_ascii(const char *file, Document **docs, double **labels,
                               int32_t *highest_feature, int32_t *count) {
  // Goes straight to the text reader, so the caller decides the form here, unlike in
  // ORVL_read_documents.
  read_documents_with(file, docs, labels, highest_feature, count,
                      [&](ByteSource &source, ExampleRecords &set) {
                        return read_text_examples(source, file, set, default_threads(),
                                                  kTextChunkBytes, progress_lines());
                      });
}

void ORVL_read_documents_binary(const char *file, Document **docs, double **labels,
                                int32_t *highest_feature, int32_t *count) {
  read_documents_with(file, docs, labels, highest_feature, count,
                      [&](ByteSource &source, ExampleRecords &set) -> std::optional<Error> {
                        BinaryReading how;
                        how.threads = default_threads();
                        how.checking = Checking::as_defined;
                        if (auto error = read_binary_examples(source, file, set, how)) {
                          return error;
                        }
                        // Reached only when the records themselves were read without error; a
                        // failure that shows up as late as finish() still counts as a failure of
                        // the file.
                        if (!source.finish()) return file_failure(file, source.error());
                        return std::nullopt;
                      });
}

int ORVL_documents_isbinary(const char *file) {
  return or_out_of_memory([&] {
    ByteSource source;
    open_or_die(source, file);
    bool binary = is_binary_example_header(source);
    // The header test answers only yes or no, so a read that failed could pass for a file that is
    // not binary. The source's error is therefore looked at before the answer is used.
    if (source.error()) die(file_failure(file, source.error()));
    return binary ? 1 : 0;
  });
}

void ORVL_write_documents(const char *file, Document *docs, double *labels, int32_t count,
                          int32_t mode) {
  // Only 1 selects the binary form; every other value, negative ones included, writes text.
  if (mode == 1) {
    ORVL_write_documents_binary(file, docs, labels, count);
  } else {
    ORVL_write_documents_ascii(file, docs, labels, count);
  }
}

void ORVL_write_documents_ascii(const char *file, Document *docs, double *labels, int32_t count) {
  or_out_of_memory([&] { check(write_text_examples(file, docs, labels, count)); });
}

void ORVL_write_documents_binary(const char *file, Document *docs, double *labels, int32_t count) {
  or_out_of_memory([&] { check(write_binary_examples(file, docs, labels, count)); });
}

void nol_ll(const char *file, int32_t *lines, int32_t *most_whitespace, int32_t *widest_line) {
  or_out_of_memory([&] {
    ByteSource source;
    open_or_die(source, file);
    TextShape shape;
    // On failure the process ends here, before any of the three outputs is touched.
    if (!text_shape(source, shape)) die(file_failure(file, source.error()));
    *lines = clamp32(shape.lines);
    *most_whitespace = clamp32(shape.most_whitespace);
    *widest_line = clamp32(shape.widest_line);
  });
}

// Parses one line into storage the caller provides and returns 1, or 0 for a line that holds no
// item. Any other fault in the line ends the process with its message. On a return of 0, label,
// length, index and norm_sq keep their old values, while qid and cost have already been reset to 0
// and 1.
int32_t parse_document(char *line, Document *doc, double *label, int32_t *length,
                       int32_t pair_limit) {
  doc->qid = 0;
  doc->cost = 1.0;
  // The caller's buffer is changed: the first '#' becomes the terminator, so the strlen below
  // measures only what stands before the comment.
  if (char *hash = std::strchr(line, '#')) *hash = '\0';
  const char *end = line + std::strlen(line);
  ParsedLine r;
  // A negative pair_limit is taken as 0 instead of reaching the parser.
  if (!parse_example_line(line, end, doc->features, pair_limit < 0 ? 0 : pair_limit, r)) {
    if (r.error == LineError::no_item) return 0;
    or_out_of_memory([&] { die(describe_line_failure(r, line, end, 0)); });
  }
  *label = r.label;
  *length = static_cast<int32_t>(r.pairs + 1);
  // length, set just above, is one more than the pairs read, to count the entry with feature 0
  // that ends a list, where sprod_ssIO stops. A line with 3 pairs gives 4.
  doc->qid = r.qid;
  doc->cost = r.cost;
  doc->index = -1;
  doc->norm_sq = static_cast<double>(r.norm_sq);
  return 1;
}

void ORVL_write_model(const char *path, Model *model, int32_t mode) {
  // As in ORVL_write_documents, 1 means binary and anything else text.
  if (mode == 1) {
    ORVL_write_model_binary(path, model);
  } else {
    ORVL_write_model_ascii(path, model);
  }
}

void ORVL_write_model_ascii(const char *path, Model *model) {
  or_out_of_memory([&] { check(write_text_model(path, *model)); });
}

void ORVL_write_model_binary(const char *path, Model *model) {
  or_out_of_memory([&] { check(write_binary_model(path, *model)); });
}

// Reads a model in either form, and returns 1 for binary and 0 for text. The work is done on a
// private copy, and *model is assigned only after the read succeeded and the records it points
// into were handed over to be kept.
int32_t ORVL_read_model(const char *path, Model *model) {
  return or_out_of_memory([&] {
    ByteSource source;
    if (ReadFailure failure = source.open(path)) die(file_failure(path, failure));
    auto records = std::make_unique<ModelRecords>();
    records->model = *model;  // a field that doesn't parse keeps what the caller had there
    bool binary = false;
    // A bad pair of a text model is reported and read past.
    check(read_model(source, path, *records, binary, Checking::as_defined, warn));
    *model = keep_until_exit(std::move(records)).model;
    return binary ? 1 : 0;
  });
}

void ORVL_read_model_ascii(FILE *stream, Model *model, int32_t pair_limit, int32_t line_length) {
  or_out_of_memory([&] {
    ByteSource source;
    source.attach(stream);
    std::string text;
    // Takes in everything from the stream's present position to its end before parsing, so nothing
    // is left in the stream for the caller to read afterwards. The stream itself stays open.
    check(read_all(source, kStreamName, text));
    auto blocks = std::make_unique<OwnedBlocks>();
    TextModelReading how;
    how.name = kStreamName;
    how.pair_limit = pair_limit;
    how.line_length = line_length;
    how.slots = SIZE_MAX;
    how.place.line = 0;  // where the stream started is not known
    how.place.offset = -1;
    how.checking = Checking::as_defined;
    how.on_bad_pair = warn;
    const std::optional<Error> error =
        read_text_model_body(text.data(), text.data() + text.size(), *model, *blocks, how);
    // Unlike ORVL_read_model, the body is parsed directly into the caller's model. The blocks are
    // kept before the error is examined, so whatever the model already points to in them stays
    // alive in either case.
    keep_until_exit(std::move(blocks));
    check(error);
  });
}

// Reads a model body from where the stream stands, straight into the caller's model. The memory
// behind it goes to the keeper, so the caller must not free it, and closing the stream remains the
// caller's job.
void ORVL_read_model_binary(FILE *stream, Model *model) {
  or_out_of_memory([&] {
    ByteSource source;
    source.attach(stream);
    auto blocks = std::make_unique<OwnedBlocks>();
    const std::optional<Error> error =
        read_binary_model_body(source, *model, *blocks, kStreamName, Checking::as_defined);
    keep_until_exit(std::move(blocks));
    check(error);
  });
}

}  // extern "C"
