// The library's entry points for model files. Each opens its file once,
// calls the core, and turns a failure into the message and exit status 1.
#include <string>

#include "binary_model.h"
#include "fileio.h"
#include "model_reading.h"
#include "text_model.h"

using namespace tallow;

namespace {

void check(const std::optional<Failure> &failure) {
  if (failure) die(*failure);
}

// Streams handed in by callers are named like this in messages.
const char *const kStreamName = "model file";

}  // namespace

extern "C" {

void ORVL_write_model(const char *path, Model *model, int32_t mode) {
  if (mode == 1) {
    ORVL_write_model_binary(path, model);
  } else {
    ORVL_write_model_ascii(path, model);
  }
}

void ORVL_write_model_ascii(const char *path, Model *model) {
  check(write_text_model(path, *model));
}

void ORVL_write_model_binary(const char *path, Model *model) {
  check(write_binary_model(path, *model));
}

int32_t ORVL_read_model(const char *path, Model *model) {
  ByteSource source;
  if (!source.open(path)) die(file_failure(path, source.error()));
  bool binary = false;
  check(read_model(source, path, *model, binary));
  return binary ? 1 : 0;
}

void ORVL_read_model_ascii(FILE *stream, Model *model, int32_t pair_limit, int32_t line_length) {
  ByteSource source;
  source.attach(stream);
  std::string text;
  check(read_all(source, kStreamName, text));
  check(read_text_model_body(text.data(), text.data() + text.size(), *model, pair_limit,
                             line_length, SIZE_MAX, kStreamName));
}

void ORVL_read_model_binary(FILE *stream, Model *model) {
  ByteSource source;
  source.attach(stream);
  check(read_binary_model_body(source, *model, kStreamName));
}

}  // extern "C"
