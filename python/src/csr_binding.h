// Example sets between numpy/CSR arrays and the library.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "tallow.hpp"

namespace tallow_python {

// An example set built from CSR arrays (indptr int64, indices int32 columns,
// data float64, labels float64, qids int32, costs float64): values rounded
// to float32 as a file stores them, feature = column + 1.
tallow::ExampleSet set_from_csr(pybind11::object indptr, pybind11::object indices,
                                pybind11::object data, pybind11::object labels,
                                pybind11::object qids, pybind11::object costs);

// A caller's CSR matrix as the library reads it where it lies: the arrays
// kept alive beside the rows made of them (tallow::CsrRows). int32 or int64
// indptr and indices and float32 or float64 data are taken as they are;
// arrays of other types or not contiguous are converted once.
struct MatrixArrays {
  pybind11::array indptr, indices, data;
};
struct MatrixRows {
  MatrixArrays arrays;
  tallow::CsrRows rows;
};

// The view of a matrix of `columns` columns over the arrays, put in `keep`
// (converted there where they must be). Raises ValueError where the arrays'
// lengths do not agree.
tallow::CsrMatrixView matrix_view(pybind11::object indptr, pybind11::object indices,
                                  pybind11::object data, int64_t columns, MatrixArrays &keep);

// read_csr, write_examples and the ExampleSet and CsrRows classes.
void bind_examples(pybind11::module_ &m);

}  // namespace tallow_python
