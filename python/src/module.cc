// tallow._tallow: the library's C++ interface as the Python package
// `tallow` uses it (python/tallow/__init__.py is the public face).
#include <pybind11/pybind11.h>

#include "csr_binding.h"
#include "error_translation.h"
#include "model_binding.h"

PYBIND11_MODULE(_tallow, m) {
  m.doc() = "Compiled part of the tallow package.";
  tallow_python::register_error_translation();
  tallow_python::bind_examples(m);
  tallow_python::bind_models(m);
}
