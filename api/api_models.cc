// The C++ API for model files: ModelFile and reading and writing it.
#include "binary_model.h"
#include "byte_source.h"
#include "error_values.h"
#include "either_form_model.h"
#include "model_records.h"
#include "tallow.hpp"
#include "text_model.h"

namespace tallow {

ModelFile::ModelFile() : s_(std::make_unique<Storage>()) {}
ModelFile::ModelFile(std::unique_ptr<Storage> storage) noexcept : s_(std::move(storage)) {}
ModelFile::ModelFile(ModelFile &&) noexcept = default;
ModelFile &ModelFile::operator=(ModelFile &&) noexcept = default;
ModelFile::~ModelFile() = default;

const Model &ModelFile::model() const noexcept { return s_->model; }
Model &ModelFile::model() noexcept { return s_->model; }

namespace {

// Reads the input that attach(source) opens, named `name` in messages.
template <typename Attach>
Result<ModelFile> read_from(const std::string &name, Attach attach) {
  std::unique_ptr<ModelFile::Storage> s;
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    ByteSource source;
    if (ReadFailure failure = attach(source)) return file_failure(name, failure);
    s = std::make_unique<ModelFile::Storage>();
    bool binary = false;
    return read_model(source, name, *s, binary);
  });
  if (error) return std::move(*error);
  return ModelFile(std::move(s));
}

}  // namespace

Result<ModelFile> read_model(const std::string &path) {
  return read_from(path, [&](ByteSource &source) { return source.open(path.c_str()); });
}

Result<ModelFile> read_model_fd(int fd, const std::string &name) {
  return read_from(name, [&](ByteSource &source) { return source.attach_descriptor(fd); });
}

Status write_model(const std::string &path, const ModelFile &model, Form form) {
  const std::optional<Error> error = guarded([&] {
    return form == Form::binary ? write_binary_model(path.c_str(), model.model())
                                : write_text_model(path.c_str(), model.model());
  });
  if (error) return *error;
  return Done{};
}

}  // namespace tallow
