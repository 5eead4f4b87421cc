// The one place where a tallow::Error becomes a Python exception: format
// errors and invalid arguments raise ValueError (with filename and lineno),
// system errors OSError (errno, strerror, filename), running out of memory
// MemoryError.
#pragma once

#include <utility>

#include "tallow.hpp"

namespace tallow_python {

// Carries an Error out of a binding, to be raised once the GIL is held.
struct ErrorRaised {
  tallow::Error error;
};

// Installs the translation of ErrorRaised (called once from the module).
void register_error_translation();

// The value of a Result, or ErrorRaised with its error.
template <typename T>
T unwrap(tallow::Result<T> &&r) {
  if (!r) throw ErrorRaised{std::move(r).error()};
  return std::move(r).value();
}

}  // namespace tallow_python
