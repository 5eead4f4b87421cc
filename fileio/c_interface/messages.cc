// The C interface's messages for C++ programs (fileio_messages.hpp): the
// same rendering of an Error that the C functions print.
#include "error_report.h"
#include "fileio_messages.hpp"

namespace tallow {

void print_error(const Error &error) { warn(error); }

void exit_with_error(const Error &error) { die(error); }

void exit_out_of_memory() { die_out_of_memory(); }

}  // namespace tallow
