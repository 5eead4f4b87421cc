// What every binding that reaches the file system does around its call into
// the library: paths checked as Python's own open() checks them, and
// Python's signal handlers run while the library works without the GIL.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

#include "tallow.hpp"

namespace tallow_python {

// A path the system would cut at its first NUL, naming another file: refused
// with the ValueError that open() raises.
inline const std::string &path_argument(const std::string &path) {
  if (path.find('\0') != std::string::npos) throw pybind11::value_error("embedded null byte");
  return path;
}

// Made with the GIL held, around a call that releases it: whenever a signal
// interrupts one of the library's waits, and now and then during a long
// read, the signal handlers run on this thread with the GIL taken back (as
// PEP 475 has Python's own calls do). A handler that raises
// (KeyboardInterrupt on Ctrl-C) stops the call; raise_if_stopped(), with
// the GIL held again, then raises that exception instead of the call's
// result.
class SignalsHandled {
 public:
  SignalsHandled()
      : check_([this] {
          pybind11::gil_scoped_acquire gil;
          if (PyErr_CheckSignals() == 0) return true;
          stopped_ = true;
          return false;
        }) {}

  void raise_if_stopped() const {
    if (stopped_) throw pybind11::error_already_set();
  }

 private:
  bool stopped_ = false;
  tallow::InterruptCheck check_;
};

}  // namespace tallow_python
