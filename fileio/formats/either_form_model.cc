/*
 * Loads a model of either form into one set of records. The header line is scanned first and its
 * version word picks the path: a binary body is read straight from the source, while a text model
 * is held in memory whole, measured, and then parsed. Arrays of both forms are allocated from
 * out.blocks, so the model is usable only as long as those blocks.
 */
#include "either_form_model.h"

#include <cerrno>

#include "binary_model.h"
#include "header_scan.h"
#include "text_model.h"
#include "text_prescan.h"

namespace tallow {

// Longest version word the header test keeps; longer words are a mismatch.
constexpr std::size_t kVersionBuffer = 100;

namespace {

// A header line that is no model file's of this version, placed at the
// start of path.
Error header_error(FormatRule rule, const char *text, const std::string &path) {
  Error e = rule_failure(rule, text);
  e.file = path;
  e.line = 1;
  e.offset = 0;
  return e;
}

}  // namespace

std::optional<Error> read_all(ByteSource &source, const std::string &path, std::string &out) {
  const int64_t size = source.remaining_size();
  // One byte more than the known size makes the first read come up short, which ends the loop:
  // with 1000 bytes left it asks for 1001 and gets 1000. Unknown sizes start at 1 MiB and double
  // up to 1 GiB.
  std::size_t piece = size >= 0 ? static_cast<std::size_t>(size) + 1 : std::size_t(1) << 20;
  for (;;) {
    std::size_t have = out.size();
    out.resize(have + piece);
    std::size_t got = source.read(out.data() + have, piece);
    out.resize(have + got);
    if (got < piece) break;
    if (piece < (std::size_t(1) << 30)) piece *= 2;
  }
  if (source.error()) return file_failure(path, source.error());
  return std::nullopt;
}

std::optional<Error> read_model(ByteSource &source, const std::string &path, ModelRecords &out,
                                bool &binary, Checking checking,
                                const std::function<void(const Error &)> &on_bad_pair) {
  Model &model = out.model;
  HeaderScan header = scan_header(source, "Orvalinde Version", kVersionBuffer);
  if (source.error()) return file_failure(path, source.error());
  if (!header.matched) {
    return header_error(FormatRule::model_header,
                        "Model file does not appear to be an Orvalinde model file!", path);
  }
  // binary is set only once the header has matched. A word that overran the buffer counts as
  // neither version.
  binary = !header.word_too_long && header.word == kBinaryModelVersion;
  if (header.word_too_long || (header.word != kVersion && !binary)) {
    return header_error(FormatRule::model_version,
                        "Version of model-file does not match version of orvl_apply!", path);
  }
  if (binary) {
    skip_header(source, header);
    if (source.error()) return file_failure(path, source.error());
    if (auto failure = read_binary_model_body(source, model, out.blocks, path, checking))
      return failure;
    if (!source.finish()) return file_failure(path, source.error());
    return std::nullopt;
  }

  // The whole file is in memory from here: its shape sizes the arrays and the
  // line limits exactly as a pre-scan of the file would.
  std::string text;
  if (auto failure = read_all(source, path, text)) return failure;
  // The text still begins with the header line, which was scanned but not skipped, so the body's
  // start is found within it.
  const std::size_t body = header_body_offset(text, header);
  const TextShape shape = text_shape(text.data(), text.size());
  const std::size_t slots = static_cast<std::size_t>(shape.lines);
  model.support_vectors = static_cast<Document **>(out.blocks.allocate(slots * sizeof(Document *)));
  // Both arrays get one slot per line of the file, and slot 0 is a filler because support vectors
  // count from 1.
  model.alphas = static_cast<double *>(out.blocks.allocate(slots * sizeof(double)));
  model.support_vectors[0] = nullptr;
  model.alphas[0] = 0.0;
  TextModelReading how;
  how.name = path;
  how.pair_limit = shape.most_whitespace + 2;
  how.line_length = shape.widest_line + 2;
  how.slots = slots;
  how.place.offset = static_cast<int64_t>(body);  // on line 2
  how.checking = checking;
  how.on_bad_pair = on_bad_pair;
  // The text is freed on return, so the model must not keep pointers into it.
  return read_text_model_body(text.data() + body, text.data() + text.size(), model, out.blocks,
                              how);
}

}  // namespace tallow
