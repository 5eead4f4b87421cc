// Models and training: tallow::train, model files and decision values.
#pragma once

#include <pybind11/pybind11.h>

namespace tallow_python {

void bind_models(pybind11::module_ &m);

}  // namespace tallow_python
