// The C++ API for model files: ModelFile and reading and writing it.
#include "api_reading.h"
#include "binary_model.h"
#include "byte_source.h"
#include "either_form_model.h"
#include "error_values.h"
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

Result<ModelFile> read_model_from(ByteSource &source, const std::string &name, bool &binary) {
  std::unique_ptr<ModelFile::Storage> s;
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    s = std::make_unique<ModelFile::Storage>();
    return read_model(source, name, *s, binary);
  });
  if (error) return std::move(*error);
  return ModelFile(std::move(s));
}

namespace {

Result<ModelFile> read_from(ByteSource &source, const std::string &name) {
  bool binary = false;
  return read_model_from(source, name, binary);
}

}  // namespace

Result<ModelFile> read_model(const std::string &path) {
  return read_attached<ModelFile>(
      path, [&](ByteSource &source) { return source.open(path.c_str()); },
      [&](ByteSource &source) { return read_from(source, path); });
}

Result<ModelFile> read_model_fd(int fd, const std::string &name) {
  return read_attached<ModelFile>(
      name, [&](ByteSource &source) { return source.attach_descriptor(fd); },
      [&](ByteSource &source) { return read_from(source, name); });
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
