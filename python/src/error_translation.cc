/*
 * Turns an ErrorRaised thrown by a binding into the interpreter's current Python error. The
 * registered translator rethrows the pending C++ exception, catches that one type and hands its
 * error to raise, which picks the Python class by the error's kind. An exception of another type
 * leaves the translator uncaught, and pybind11 then offers it to the next one.
 */
#include "error_translation.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstring>

namespace py = pybind11;

namespace tallow_python {
namespace {

void raise(const tallow::Error &e) {
  switch (e.kind) {
    case tallow::ErrorKind::out_of_memory:
      PyErr_SetString(PyExc_MemoryError, e.what().c_str());
      return;
    case tallow::ErrorKind::io: {
      // OSError(errno, strerror, filename) picks the subclass for the errno
      // (FileNotFoundError, PermissionError, ...).
      py::object filename = e.file.empty() ? py::object(py::none()) : py::object(py::str(e.file));
      // With errno 0 strerror has no failure to describe, so the error's own message takes its
      // place.
      py::object text = py::str(e.sys_errno != 0 ? std::strerror(e.sys_errno) : e.message.c_str());
      py::object exc = py::reinterpret_steal<py::object>(PyObject_CallFunctionObjArgs(
          PyExc_OSError, py::int_(e.sys_errno).ptr(), text.ptr(), filename.ptr(), nullptr));
      if (!exc) return;  // the call set its own error
      // Calling OSError may give an instance of a subclass, so the type comes from the instance.
      PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
      return;
    }
    case tallow::ErrorKind::format:
    case tallow::ErrorKind::invalid_argument: {
      py::object exc = py::reinterpret_steal<py::object>(
          PyObject_CallFunction(PyExc_ValueError, "s", e.what().c_str()));
      if (!exc) return;
      exc.attr("filename") = e.file.empty() ? py::object(py::none()) : py::object(py::str(e.file));
      // A line of 0 or less means none is known and gives None.
      exc.attr("lineno") = e.line > 0 ? py::object(py::int_(e.line)) : py::object(py::none());
      exc.attr("message") = py::str(e.message);
      PyErr_SetObject(PyExc_ValueError, exc.ptr());
      return;
    }
  }
  PyErr_SetString(PyExc_RuntimeError, e.what().c_str());
}

}  // namespace

void register_error_translation() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ErrorRaised &raised) {
      raise(raised.error);
    }
  });
}

}  // namespace tallow_python
