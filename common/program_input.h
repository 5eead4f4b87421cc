// The inputs of the companion programs: a file by name, or standard input
// when the name is "-".
#pragma once

#include <optional>
#include <string>

#include "byte_source.h"
#include "error_report.h"

namespace tallow {

// True for "-", the name of standard input (or output).
bool is_standard_stream(const char *path);

// The name messages give the input: its path, or "standard input".
std::string input_name(const char *path);

// Opens path for reading, or reads standard input for "-".
std::optional<Error> open_input(ByteSource &source, const char *path);

}  // namespace tallow
