#include "csr_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "call_guard.h"
#include "error_translation.h"

namespace py = pybind11;

namespace tallow_python {
namespace {

// A numpy array over memory that `owner` keeps alive (no copy).
template <typename T>
py::array_t<T> view(std::shared_ptr<T[]> owner, std::size_t n) {
  auto *keep = new std::shared_ptr<T[]>(std::move(owner));
  py::capsule base(keep, [](void *p) { delete static_cast<std::shared_ptr<T[]> *>(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(n)}, {static_cast<py::ssize_t>(sizeof(T))},
                        keep->get(), base);
}

template <typename T>
using In = py::array_t<T, py::array::c_style | py::array::forcecast>;

tallow::Error invalid(const char *what) {
  tallow::Error e;
  e.kind = tallow::ErrorKind::invalid_argument;
  e.message = what;
  return e;
}

tallow::ZeroBased zero_based_of(const std::string &s) {
  if (s == "auto") return tallow::ZeroBased::automatic;
  if (s == "yes") return tallow::ZeroBased::yes;
  return tallow::ZeroBased::no;
}

py::dict read_csr(const std::string &path, const std::string &zero_based) {
  tallow::Options options;
  options.zero_based = zero_based_of(zero_based);
  path_argument(path);
  SignalsHandled signals;
  tallow::Result<tallow::CsrExamples> r = [&] {
    py::gil_scoped_release release;
    return tallow::read_examples_csr(path, options);
  }();
  signals.raise_if_stopped();
  tallow::CsrExamples c = unwrap(std::move(r));
  py::dict out;
  out["indptr"] = view(c.indptr, c.rows + 1);
  out["indices"] = view(c.indices, c.nonzeros);
  out["data"] = view(c.data, c.nonzeros);
  out["labels"] = view(c.labels, c.rows);
  out["qids"] = view(c.qids, c.rows);
  out["costs"] = view(c.costs, c.rows);
  out["highest_feature"] = c.highest_feature;
  out["zero_based"] = c.zero_based;
  out["sorted"] = c.sorted;
  return out;
}

void write_examples(const std::string &path, const tallow::ExampleSet &set, bool binary,
                    bool zero_based) {
  path_argument(path);
  SignalsHandled signals;
  tallow::Status s = [&] {
    py::gil_scoped_release release;
    return tallow::write_examples(path, set, binary ? tallow::Form::binary : tallow::Form::text,
                                  zero_based);
  }();
  signals.raise_if_stopped();
  unwrap(std::move(s));
}

// a as a contiguous array of one of the two types, itself where it is one.
template <typename Narrow, typename Wide>
py::array one_of(py::object a, bool &wide) {
  const int contiguous = py::array::c_style;
  if (py::isinstance<py::array_t<Narrow, contiguous>>(a)) {
    wide = false;
    return a;
  }
  wide = true;
  if (py::isinstance<py::array_t<Wide, contiguous>>(a)) return a;
  return py::array_t<Wide, py::array::c_style | py::array::forcecast>(a);
}

MatrixRows matrix_rows(py::object indptr, py::object indices, py::object data, int64_t columns,
                       bool for_training) {
  MatrixRows m;
  const tallow::CsrMatrixView view = matrix_view(indptr, indices, data, columns, m.arrays);
  tallow::Result<tallow::CsrRows> r = [&] {
    py::gil_scoped_release release;
    return tallow::CsrRows::of(view, for_training);
  }();
  m.rows = unwrap(std::move(r));
  return m;
}

}  // namespace

tallow::CsrMatrixView matrix_view(py::object indptr, py::object indices, py::object data,
                                  int64_t columns, MatrixArrays &keep) {
  tallow::CsrMatrixView view;
  keep.indptr = one_of<int32_t, int64_t>(indptr, view.indptr_64);
  keep.indices = one_of<int32_t, int64_t>(indices, view.indices_64);
  keep.data = one_of<float, double>(data, view.data_64);
  if (keep.indptr.ndim() != 1 || keep.indices.ndim() != 1 || keep.data.ndim() != 1 ||
      keep.indptr.size() < 1 || keep.indices.size() != keep.data.size() || columns < 0) {
    throw py::value_error("CSR arrays of mismatched lengths");
  }
  view.rows = static_cast<std::size_t>(keep.indptr.size() - 1);
  view.columns = static_cast<std::size_t>(columns);
  view.nonzeros = static_cast<std::size_t>(keep.indices.size());
  view.indptr = keep.indptr.data();
  view.indices = keep.indices.data();
  view.data = keep.data.data();
  return view;
}

tallow::ExampleSet set_from_csr(py::object indptr_o, py::object indices_o, py::object data_o,
                                py::object labels_o, py::object qids_o, py::object costs_o) {
  In<int64_t> indptr = indptr_o;
  In<int32_t> indices = indices_o;
  In<double> data = data_o;
  In<double> labels = labels_o;
  In<int32_t> qids = qids_o;
  In<double> costs = costs_o;
  const std::size_t rows = static_cast<std::size_t>(labels.size());
  if (static_cast<std::size_t>(indptr.size()) != rows + 1 || qids.size() != labels.size() ||
      costs.size() != labels.size() || indices.size() != data.size()) {
    throw py::value_error("CSR arrays of mismatched lengths");
  }
  const int64_t *ip = indptr.data();
  const int32_t *ix = indices.data();
  const double *dv = data.data();
  const double *lab = labels.data();
  const int32_t *qd = qids.data();
  const double *cs = costs.data();
  const int64_t nnz = static_cast<int64_t>(indices.size());
  tallow::Result<tallow::ExampleSet> r = [&]() -> tallow::Result<tallow::ExampleSet> {
    py::gil_scoped_release release;
    if (ip[0] != 0 || ip[rows] != nnz) {
      return invalid("indptr does not span the data");
    }
    std::vector<FeaturePair> pairs(static_cast<std::size_t>(nnz));
    std::vector<tallow::Example> examples(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      const int64_t b = ip[i], e = ip[i + 1];
      if (e < b || e > nnz) {
        return invalid("indptr is not increasing");
      }
      for (int64_t k = b; k < e; ++k) {
        if (ix[k] < 0 || ix[k] >= INT32_MAX || (k > b && ix[k] <= ix[k - 1])) {
          return invalid("column indices must be non-negative and increase in each row");
        }
        pairs[static_cast<std::size_t>(k)] = {ix[k] + 1, static_cast<float>(dv[k])};
      }
      examples[i] = tallow::Example{
          lab[i], qd[i], cs[i],
          std::span<const FeaturePair>(pairs.data() + b, static_cast<std::size_t>(e - b))};
    }
    return tallow::ExampleSet::from_examples(examples);
  }();
  return unwrap(std::move(r));
}

void bind_examples(py::module_ &m) {
  py::class_<tallow::ExampleSet>(m, "ExampleSet", R"doc(
An example set in the library's own form (pairs of feature and float32 value).
)doc")
      .def_static("from_csr", &set_from_csr, py::arg("indptr"), py::arg("indices"), py::arg("data"),
                  py::arg("labels"), py::arg("qids"), py::arg("costs"), R"doc(
A set built from CSR arrays, the values rounded to float32 as a file stores them.

Parameters
----------
indptr : numpy.ndarray
    int64, rows + 1 offsets from 0 to the number of entries.
indices : numpy.ndarray
    int32 columns, strictly increasing within each row (feature = column + 1).
data : numpy.ndarray
    float64 values.
labels : numpy.ndarray
    float64, one per row.
qids : numpy.ndarray
    int32 query ids, one per row.
costs : numpy.ndarray
    float64 costs, one per row.

Returns
-------
ExampleSet
    The set; the arrays are read, never written.
)doc")
      .def("__len__", &tallow::ExampleSet::size)
      .def_property_readonly("highest_feature", &tallow::ExampleSet::highest_feature,
                             "int: The highest feature number (0 when no example has a pair).")
      .def_property_readonly("nonzeros", &tallow::ExampleSet::nonzeros,
                             "int: The number of pairs of all examples.");
  py::class_<MatrixRows>(m, "CsrRows", R"doc(
The rows of a CSR matrix as the library reads them: where they lie, the
arrays kept alive and never written.
)doc")
      .def(py::init(&matrix_rows), py::arg("indptr"), py::arg("indices"), py::arg("data"),
           py::arg("columns"), py::arg("for_training") = false, R"doc(
Looks at a CSR matrix's arrays once, on all cores without the GIL.

Parameters
----------
indptr, indices : numpy.ndarray
    int32 or int64 (others are converted once).
data : numpy.ndarray
    float32 or float64 values, rounded to float32 as a file stores them.
columns : int
    The matrix's columns; column c is feature c + 1.
for_training : bool, default False
    Also make each row's norm, for train_rows.
)doc")
      .def("__len__", [](const MatrixRows &m) { return m.rows.size(); })
      .def_property_readonly(
          "canonical", [](const MatrixRows &m) { return m.rows.canonical(); },
          "bool: Whether the columns strictly increase in every row.")
      .def_property_readonly(
          "finite", [](const MatrixRows &m) { return m.rows.finite(); },
          "bool: Whether every value is finite (as stored, before rounding).")
      .def_property_readonly(
          "highest_feature", [](const MatrixRows &m) { return m.rows.highest_feature(); },
          "int: The highest feature number (0 when no row has an entry).");
  m.def("read_csr", &read_csr, py::arg("path"), py::arg("zero_based") = "no", R"doc(
Reads an example file into CSR arrays, on all cores without the GIL.

Parameters
----------
path : str
    The file (text or binary form, gzip'd or not).
zero_based : {"no", "yes", "auto"}
    Whether feature numbers start at 0.

Returns
-------
dict
    indptr, indices, data, labels, qids, costs (numpy arrays),
    highest_feature, zero_based and sorted.
)doc");
  m.def("write_examples", &write_examples, py::arg("path"), py::arg("set"),
        py::arg("binary") = false, py::arg("zero_based") = false, R"doc(
Writes an example set as an example file.

Parameters
----------
path : str
    The file to write.
set : ExampleSet
    The examples.
binary : bool, default False
    The binary form instead of the text form.
zero_based : bool, default False
    Text feature numbers one lower (column numbers).
)doc");
}

}  // namespace tallow_python
