// The library's entry points for example files. Each opens its file once,
// calls the core, and turns a failure into the message and exit status 1.
#include <cstring>
#include <string>

#include "binary_examples.h"
#include "example_line.h"
#include "example_reading.h"
#include "fileio.h"
#include "header_scan.h"
#include "threads.h"
#include "text_example_reader.h"
#include "text_example_writer.h"
#include "text_prescan.h"

using namespace tallow;

namespace {

void open_or_die(ByteSource &source, const char *file) {
  if (!source.open(file)) die(file_failure(file, source.error()));
}

// Copies the array pointers, not the arrays, so the caller ends up with the very memory the set
// was read into.
void hand_out(const ExampleSet &set, Document **docs, double **labels, int32_t *highest,
              int32_t *count) {
  *docs = set.docs;
  *labels = set.labels;
  *highest = set.highest_feature;
  *count = set.count;
}

// Comes back only on success, so callers may use what was read on the very next line.
void check(const std::optional<Failure> &failure) {
  if (failure) die(*failure);
}

// Caps at the top only: 3000000000 becomes 2147483647.
int32_t clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

}  // namespace

extern "C" {

int32_t ORVL_read_documents(const char *file, Document **docs, double **labels,
                            int32_t *highest_feature, int32_t *count) {
  ByteSource source;
  open_or_die(source, file);
  ExampleSet set;
  bool binary = false;
  check(read_examples(source, file, set, binary));
  hand_out(set, docs, labels, highest_feature, count);
  return binary ? 1 : 0;
}

void ORVL_read_documents_ascii(const char *file, Document **docs, double **labels,
                               int32_t *highest_feature, int32_t *count) {
  ByteSource source;
  open_or_die(source, file);
  ExampleSet set;
  check(read_text_examples(source, file, set, default_threads()));
  hand_out(set, docs, labels, highest_feature, count);
}

void ORVL_read_documents_binary(const char *file, Document **docs, double **labels,
                                int32_t *highest_feature, int32_t *count) {
  ByteSource source;
  open_or_die(source, file);
  ExampleSet set;
  check(read_binary_examples(source, file, set));
  // A failure that shows only on finishing the source still ends the call before any output
  // pointer is set.
  if (!source.finish()) die(file_failure(file, source.error()));
  hand_out(set, docs, labels, highest_feature, count);
}

int ORVL_documents_isbinary(const char *file) {
  ByteSource source;
  open_or_die(source, file);
  bool binary = is_binary_example_header(source);
  // A failed read can also leave the header unrecognised, so the error is checked before the
  // answer is given as "not binary".
  if (source.error() != 0) die(file_failure(file, source.error()));
  return binary ? 1 : 0;
}

void ORVL_write_documents(const char *file, Document *docs, double *labels, int32_t count,
                          int32_t mode) {
  // Every mode other than 1 writes text.
  if (mode == 1) {
    ORVL_write_documents_binary(file, docs, labels, count);
  } else {
    ORVL_write_documents_ascii(file, docs, labels, count);
  }
}

void ORVL_write_documents_ascii(const char *file, Document *docs, double *labels, int32_t count) {
  check(write_text_examples(file, docs, labels, count));
}

void ORVL_write_documents_binary(const char *file, Document *docs, double *labels,
                                 int32_t count) {
  check(write_binary_examples(file, docs, labels, count));
}

void nol_ll(const char *file, int32_t *lines, int32_t *most_whitespace, int32_t *widest_line) {
  ByteSource source;
  open_or_die(source, file);
  TextShape shape;
  if (!text_shape(source, shape)) die(file_failure(file, source.error()));
  *lines = clamp32(shape.lines);
  *most_whitespace = clamp32(shape.most_whitespace);
  *widest_line = clamp32(shape.widest_line);
}

// Returns 1 for a parsed line and 0 for one without an item (empty, blank or only a comment),
// which leaves label and length untouched; other failures exit. "1 1:0.5 3:2" gives length 3, as
// the terminating pair is counted too.
int32_t parse_document(char *line, Document *doc, double *label, int32_t *length,
                       int32_t pair_limit) {
  // These values last only when 0 is returned; a parsed line replaces them below.
  doc->qid = 0;
  doc->cost = 1.0;
  // Cuts the caller's own buffer, so the line must be writable and loses its comment for good.
  if (char *hash = std::strchr(line, '#')) *hash = '\0';
  const char *end = line + std::strlen(line);
  ParsedLine r;
  // A negative limit counts as 0. The terminator is stored behind the last pair, so features needs
  // room for one pair more than the limit. Once the limit is reached the rest of the line is
  // ignored, later qid: and cost: items included.
  if (!parse_example_line(line, end, doc->features, pair_limit < 0 ? 0 : pair_limit, r)) {
    if (r.error == LineError::no_item) return 0;
    // The line number 0 is never printed: only the no_item message uses it, and that case has just
    // returned.
    die(describe_line_failure(r, line, end, 0));
  }
  *label = r.label;
  *length = static_cast<int32_t>(r.pairs + 1);
  doc->qid = r.qid;
  doc->cost = r.cost;
  doc->index = -1;
  // Summed from the values as stored in float: 0.5 and 2 give 4.25.
  doc->norm_sq = static_cast<double>(r.norm_sq);
  return 1;
}

}  // extern "C"
