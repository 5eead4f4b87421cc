// The inputs and outputs of the companion programs: a file by name, or
// standard input (or output) when the name is "-".
#pragma once

#include <string>

namespace tallow {

// True for "-", the name of standard input (or output).
bool is_standard_stream(const char *path);

// The name messages give the input: its path, or "standard input".
std::string input_name(const char *path);

}  // namespace tallow
