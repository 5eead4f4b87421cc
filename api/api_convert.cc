// The C++ API's conversion of a model file or an example file into the
// other form (or its own): what tallow_convert does.
#include <exception>

#include "api_reading.h"
#include "either_form_examples.h"
#include "error_values.h"
#include "example_conversion.h"
#include "header_scan.h"
#include "tallow.hpp"
#include "threads.h"

namespace tallow {
namespace {

// The output's failures under the name the caller gave it.
Status named_output(Status written, const std::string &output, const std::string &name) {
  if (written || name == output) return written;
  Error failure = written.error();
  if (failure.kind == ErrorKind::io) failure.file = name;
  return failure;
}

Status convert_from(ByteSource &source, const Conversion &c, const std::string &name,
                    const Options &options) {
  const std::string output_name = c.output_name.empty() ? c.output : c.output_name;
  bool model = false, binary = false;
  if (auto failure = guarded([&]() -> std::optional<Error> {
        model = scan_header(source, "Orvalinde Version", 1).matched;
        if (!model) binary = is_binary_example_header(source);
        if (source.error()) return file_failure(name, source.error());
        return std::nullopt;
      })) {
    return std::move(*failure);
  }
  // The form to write: the one asked for, else the one the input is not in.
  auto output_form = [&] { return c.to ? *c.to : (binary ? Form::text : Form::binary); };
  if (model) {
    // Models are small: read whole, then written. The reader tells the form.
    Result<ModelFile> read = read_model_from(source, name, binary);
    if (!read) return std::move(read).error();
    return named_output(write_model(c.output, *read, output_form()), c.output, output_name);
  }
  const Form from = binary ? Form::binary : Form::text;
  const Form to = output_form();
  if (from == Form::text && to == Form::text) {
    Result<ExampleSet> read = read_examples_from(source, name, options, binary);
    if (!read) return std::move(read).error();
    return named_output(rewrite_examples(c.output, *read, to, name), c.output, output_name);
  }
  const ConversionOutput out{c.output, output_name};
  // What the caller's progress callback threw: the read is stopped, and
  // the exception leaves this call as itself once all is let go.
  std::exception_ptr thrown;
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    if (from == Form::binary) return convert_binary_examples(source, name, out, to == Form::text);
    ReadEvents events = progress_events(options, thrown);
    return convert_text_examples_to_binary(source, name, text_read_threads(options), events, out);
  });
  if (thrown) std::rethrow_exception(thrown);
  if (error) return std::move(*error);
  return Done{};
}

}  // namespace

Status convert(const Conversion &conversion, const Options &options) {
  const bool from_fd = conversion.input_fd >= 0;
  const std::string &name =
      conversion.input_name.empty() ? conversion.input : conversion.input_name;
  ByteSource source;
  if (std::optional<Error> failed = guarded([&]() -> std::optional<Error> {
        const ReadFailure failure = from_fd ? source.attach_descriptor(conversion.input_fd)
                                            : source.open(conversion.input.c_str());
        if (failure) return file_failure(name, failure);
        return std::nullopt;
      })) {
    return std::move(*failed);
  }
  return convert_from(source, conversion, name, options);
}

}  // namespace tallow
