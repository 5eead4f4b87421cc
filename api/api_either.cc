// The C++ API's reader of a model file or an example file, whichever an
// input holds: the first line tells, and the reader of its kind reads on
// from there, so the input is read once.
#include "api_reading.h"
#include "error_values.h"
#include "header_scan.h"
#include "tallow.hpp"

namespace tallow {
namespace {

Result<ModelOrExamples> read_from(ByteSource &source, const std::string &name,
                                  const Options &options) {
  // A look at the first line, which the reader then reads on. Any word after
  // the header's words makes it a model file, and the model reader judges
  // the word.
  bool model = false;
  if (auto failure = guarded([&]() -> std::optional<Error> {
        model = scan_header(source, "Orvalinde Version", 1).matched;
        if (source.error()) return file_failure(name, source.error());
        return std::nullopt;
      })) {
    return std::move(*failure);
  }
  bool binary = false;
  ModelOrExamples file;
  if (model && !options.range.whole()) {
    Error e = invalid_argument_error(
        "a byte range can be read from a text example file only, and this one is a model file");
    e.file = name;
    return e;
  }
  if (model) {
    Result<ModelFile> read = read_model_from(source, name, binary);
    if (!read) return std::move(read).error();
    file.contents = std::move(read).value();
  } else {
    Result<ExampleSet> read = read_examples_from(source, name, options, binary);
    if (!read) return std::move(read).error();
    file.contents = std::move(read).value();
  }
  file.form = binary ? Form::binary : Form::text;
  return file;
}

}  // namespace

Result<ModelOrExamples> read_model_or_examples(const std::string &path, const Options &options) {
  return read_attached<ModelOrExamples>(
      path, [&](ByteSource &source) { return source.open(path.c_str()); },
      [&](ByteSource &source) { return read_from(source, path, options); });
}

Result<ModelOrExamples> read_model_or_examples_fd(int fd, const std::string &name,
                                                  const Options &options) {
  return read_attached<ModelOrExamples>(
      name, [&](ByteSource &source) { return source.attach_descriptor(fd); },
      [&](ByteSource &source) { return read_from(source, name, options); });
}

}  // namespace tallow
