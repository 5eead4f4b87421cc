// The C++ API's output files: FileWriter over the library's own writer
// (written beside its place, put there once whole), and the removal of the
// unfinished ones when a signal ends a program.
#include "error_values.h"
#include "output_file.h"
#include "tallow.hpp"
#include "temporary_cleanup.h"

namespace tallow {

struct OutputFileState {
  OutputFile file;
};

FileWriter::FileWriter(std::unique_ptr<OutputFileState> file, std::string path) noexcept
    : file_(std::move(file)), path_(std::move(path)) {}
FileWriter::FileWriter(FileWriter &&) noexcept = default;
FileWriter &FileWriter::operator=(FileWriter &&) noexcept = default;
FileWriter::~FileWriter() = default;

Result<FileWriter> FileWriter::open(const std::string &path) {
  std::unique_ptr<OutputFileState> file;
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    file = std::make_unique<OutputFileState>();
    return open_output(file->file, path.c_str());
  });
  if (error) return std::move(*error);
  return FileWriter(std::move(file), path);
}

void FileWriter::write(std::string_view bytes) { file_->file.write(bytes.data(), bytes.size()); }

Status FileWriter::close() {
  if (auto failure = close_output(file_->file, path_.c_str())) return std::move(*failure);
  return Done{};
}

void remove_unfinished_files_on_signals() { remove_temporaries_on_signals(); }

Error io_error(const std::string &path, int sys_errno) { return file_failure(path, sys_errno); }

}  // namespace tallow
