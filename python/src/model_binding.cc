/*
 * Exposes model files, training and decision values to Python. The wrappers that call the library
 * share one path: arguments are checked or converted with the GIL held, the library works inside a
 * lambda that releases it, and the result is unwrapped after the lambda has returned, because
 * raising an error or building an output needs the GIL again. A model's bytes pass through a
 * memory file, which serves pickling, from_bytes and the text round trip alike. bind_models
 * registers it all on the module.
 */
#include "model_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "call_guard.h"
#include "csr_binding.h"
#include "error_translation.h"
#include "memory_file.h"
#include "tallow.hpp"

namespace py = pybind11;

namespace tallow_python {
namespace {

// Needs the GIL. The unwrap comes first, so a failed training throws before any dict exists. The
// weights are copied into a numpy array of their own, while the model is moved into its Python
// object, which makes that line the last use of t.model.
py::dict training_dict(tallow::Result<tallow::Training> r) {
  tallow::Training t = unwrap(std::move(r));
  py::dict out;
  out["examples"] = t.examples;
  out["radius"] = t.radius;
  out["errors"] = t.errors;
  out["error_percent"] = t.error_percent;
  out["passes_run"] = t.passes_run;
  out["bias"] = t.bias;
  out["weights"] = py::array_t<float>(static_cast<py::ssize_t>(t.weights.size()), t.weights.data());
  out["model"] = py::cast(std::move(t.model));
  return out;
}

py::dict train(const tallow::ExampleSet &set, int32_t passes) {
  // The release object lives only as long as the lambda, so the GIL is held again before
  // training_dict touches Python. Only the plain C++ Result crosses that border.
  tallow::Result<tallow::Training> r = [&] {
    py::gil_scoped_release release;
    return tallow::train(set, passes);
  }();
  return training_dict(std::move(r));
}

// The word 'auto' matches neither of the first two branches and passes the third, which leaves how
// as it was constructed. Any other word is refused before the library is called.
py::dict train_file(const std::string &path, int32_t passes, const std::string &streaming) {
  tallow::TrainingOptions how;
  if (streaming == "always") {
    how.streaming = tallow::TrainingOptions::Streaming::always;
  } else if (streaming == "never") {
    how.streaming = tallow::TrainingOptions::Streaming::never;
  } else if (streaming != "auto") {
    throw py::value_error("streaming must be 'auto', 'always' or 'never'");
  }
  tallow::Result<tallow::Training> r = [&] {
    py::gil_scoped_release release;
    return tallow::train_file(path, passes, {}, how);
  }();
  return training_dict(std::move(r));
}

py::dict train_rows(const MatrixRows &rows, py::object labels_o, int32_t passes) {
  // Labels of another type or layout are converted to a contiguous double array here. This local
  // holds a reference to the array, which keeps labels.data() valid while the GIL is released.
  py::array_t<double, py::array::c_style | py::array::forcecast> labels = labels_o;
  // The library receives the labels as a bare pointer without a length, so their number must be
  // settled here: 3 rows with 2 labels would make it read past the end. A 3 by 1 array has the
  // right size but two dimensions, and is refused as well.
  if (labels.ndim() != 1 || static_cast<std::size_t>(labels.size()) != rows.rows.size())
    throw py::value_error("X has " + std::to_string(rows.rows.size()) + " rows but y has " +
                          std::to_string(labels.size()) + " labels");
  tallow::Result<tallow::Training> r = [&] {
    py::gil_scoped_release release;
    return tallow::train(rows.rows, labels.data(), passes);
  }();
  return training_dict(std::move(r));
}

tallow::ModelFile read_model(const std::string &path) {
  path_argument(path);
  // Stands outside the lambda, so it is both constructed and destroyed with the GIL held and spans
  // the whole library call.
  SignalsHandled signals;
  tallow::Result<tallow::ModelFile> r = [&] {
    py::gil_scoped_release release;
    return tallow::read_model(path);
  }();
  // Asked before the result is unwrapped: if this raises, the result is dropped, be it a model or
  // an error, and the stop is what Python sees.
  signals.raise_if_stopped();
  return unwrap(std::move(r));
}

void write_model(const tallow::ModelFile &model, const std::string &path, bool binary) {
  path_argument(path);
  SignalsHandled signals;
  tallow::Status s = [&] {
    py::gil_scoped_release release;
    return tallow::write_model(path, model, binary ? tallow::Form::binary : tallow::Form::text);
  }();
  // The same order as in read_model: a stop takes precedence over the error of a write that
  // failed.
  signals.raise_if_stopped();
  unwrap(std::move(s));
}

// The bytes of a model's file in one form, through a memory file, and a
// model back from such bytes: how a model is pickled (the binary form holds
// every weight and b exactly, so the copy decides as the original does).
tallow::Result<std::string> file_bytes(const tallow::ModelFile &model, tallow::Form form) {
  // Its destructor closes the descriptor on every return below, the early ones included. Nothing
  // in this function touches Python, so callers run it without the GIL.
  MemoryFile file;
  if (file.fd < 0) return memory_file_failure("cannot make a memory file for the model");
  tallow::Status written = tallow::write_model(file.path(), model, form);
  if (!written) return std::move(written).error();
  // The end offset is the size of what was written. The descriptor needs no rewind afterwards,
  // because pread takes its position as an argument.
  const off_t size = lseek(file.fd, 0, SEEK_END);
  if (size < 0) return memory_file_failure("cannot measure the model's memory file");
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  // One pread may give fewer bytes than asked: of 10 bytes a first call may bring 6, so done is 6
  // and the next call asks for 4 at offset 6. An interrupted call is repeated. A return of 0
  // before the full size counts as a failure, which also keeps the loop from running forever.
  while (done < out.size()) {
    const ssize_t n =
        pread(file.fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return memory_file_failure("cannot read the model's memory file");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// The reverse of file_bytes, also free of Python calls. The name goes to the reader beside the
// descriptor, since the memory file has no path that a user would recognise.
tallow::Result<tallow::ModelFile> from_file_bytes(std::string_view bytes, const std::string &name) {
  MemoryFile file;
  if (file.fd < 0) return memory_file_failure("cannot make a memory file for the model");
  std::size_t done = 0;
  // Short and interrupted writes are continued as in file_bytes. With empty input the loop does
  // not run, and the reader is given an empty file to judge.
  while (done < bytes.size()) {
    const ssize_t n = write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return memory_file_failure("cannot write the model's memory file");
    done += static_cast<std::size_t>(n);
  }
  // Unlike pread, write moves the descriptor's offset, which now stands at the end. Without the
  // rewind a reader going on from there would find no bytes.
  if (lseek(file.fd, 0, SEEK_SET) != 0)
    return memory_file_failure("cannot rewind the model's memory file");
  return tallow::read_model_fd(file.fd, name);
}

// The model as its text file holds it: written through the library's text
// writer into a memory file and read back, so that its weights and b have
// the 8 significant digits that tallow_fit's file gives tallow_apply.
tallow::Result<tallow::ModelFile> through_text_form(const tallow::ModelFile &model) {
  tallow::Result<std::string> text = file_bytes(model, tallow::Form::text);
  if (!text) return std::move(text).error();
  return from_file_bytes(*text, "the model's memory file");
}

py::bytes model_bytes(const tallow::ModelFile &model, bool binary) {
  // The file's contents are gathered in a std::string, which needs no GIL. The Python bytes object
  // is made from it only after the lambda has ended.
  tallow::Result<std::string> r = [&] {
    py::gil_scoped_release release;
    return file_bytes(model, binary ? tallow::Form::binary : tallow::Form::text);
  }();
  return py::bytes(unwrap(std::move(r)));
}

tallow::ModelFile model_from_bytes(const py::bytes &bytes) {
  // The view points into the Python object without copying. Bytes objects are immutable and the
  // caller's reference keeps this one alive, so the view can be read while other Python threads
  // run.
  const std::string_view view = bytes;
  tallow::Result<tallow::ModelFile> r = [&] {
    py::gil_scoped_release release;
    return from_file_bytes(view, "the model's bytes");
  }();
  return unwrap(std::move(r));
}

tallow::ModelFile as_text_file_holds_it(const tallow::ModelFile &model) {
  // Both ways return a Result holding a new model, so their errors surface at the one unwrap below
  // and the given model stays as it is.
  tallow::Result<tallow::ModelFile> r = [&] {
    py::gil_scoped_release release;
    // The trainer's rules on all cores in memory, any other through the file.
    if (tallow::text_form_in_memory(model)) return tallow::text_form(model);
    return through_text_form(model);
  }();
  return unwrap(std::move(r));
}

py::array_t<double> decision_values(const tallow::ModelFile &model, const tallow::ExampleSet &set) {
  tallow::Result<std::vector<double>> r = [&] {
    py::gil_scoped_release release;
    return tallow::decision_values(model, set);
  }();
  // The library hands back a vector here, which is copied into the numpy array.
  // decision_values_rows has no such copy, as the library writes straight into its array.
  std::vector<double> v = unwrap(std::move(r));
  return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

py::array_t<double> decision_values_rows(const tallow::ModelFile &model, const MatrixRows &rows) {
  // The array is allocated and its pointer taken while the GIL is held; the library then fills the
  // memory through the raw pointer. If it fails, unwrap throws and the array is dropped, so a
  // partly filled one never reaches the caller.
  py::array_t<double> out(static_cast<py::ssize_t>(rows.rows.size()));
  double *values = out.mutable_data();
  tallow::Status s = [&] {
    py::gil_scoped_release release;
    return tallow::decision_values(model, rows.rows, values);
  }();
  unwrap(std::move(s));
  return out;
}

py::tuple decision_values_matrix(const tallow::ModelFile &model, py::object indptr,
                                 py::object indices, py::object data, int64_t columns) {
  // Holds the references to the arrays that the view points into, converted copies included. It
  // must outlive the view's last use, so it is a local of the whole function and not of a smaller
  // block.
  MatrixArrays keep;
  const tallow::CsrMatrixView view = matrix_view(indptr, indices, data, columns, keep);
  py::array_t<double> out(static_cast<py::ssize_t>(view.rows));
  double *values = out.mutable_data();
  tallow::Result<tallow::MatrixEntries> r = [&] {
    py::gil_scoped_release release;
    return tallow::decision_values(model, view, values);
  }();
  // An error of the call is raised, but the two findings about the entries are only reported
  // beside the values, which leaves the caller to decide what a non-finite value or an unordered
  // row means.
  const tallow::MatrixEntries seen = unwrap(std::move(r));
  return py::make_tuple(out, seen.finite, seen.canonical);
}

// The support vectors as (columns, values, alpha): column = feature - 1.
py::list support_vectors(const tallow::ModelFile &mf) {
  const Model &m = mf.model();
  py::list out;
  // Vectors are numbered from 1 and slot 0 is passed over: an sv_count of 4 gives vectors 1, 2 and
  // 3, and an sv_count of 1 gives an empty list.
  for (int32_t i = 1; i < m.sv_count; ++i) {
    const FeaturePair *f = m.support_vectors[i]->features;
    // A pair with feature 0 ends the list. The pairs before it are counted first, because a numpy
    // array is made with its final length.
    std::size_t n = 0;
    while (f[n].feature != 0) ++n;
    py::array_t<int32_t> columns(static_cast<py::ssize_t>(n));
    py::array_t<float> values(static_cast<py::ssize_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
      // Features 1, 4 and 9 become columns 0, 3 and 8. The end pair is not copied, since n does
      // not count it.
      columns.mutable_data()[k] = f[k].feature - 1;
      values.mutable_data()[k] = f[k].value;
    }
    out.append(py::make_tuple(columns, values, m.alphas[i]));
  }
  return out;
}

// The rule as coef (float64, n_features columns, or as many as the largest
// feature a support vector uses) and intercept (-b): coef[feature - 1] is
// the sum, in the order of the vectors, of alpha times each vector's value
// of that feature, added to 0.0 (so -0 terms give +0).
py::tuple linear_rule(const tallow::ModelFile &mf, int64_t n_features) {
  if (n_features < 0) throw py::value_error("n_features must be 0 or more");
  const Model &m = mf.model();
  // The reader hands out lists whose features rise strictly from 1, so a
  // list's last feature is its largest.
  int64_t n = n_features;
  // Widens n to the largest feature in use, so that the sums below stay inside coef. With
  // n_features 5 and lists ending at features 3 and 8, n stays 5 after the first and becomes 8
  // after the second.
  for (int32_t i = 1; i < m.sv_count; ++i) {
    const FeaturePair *f = m.support_vectors[i]->features;
    std::size_t k = 0;
    while (f[k].feature != 0) ++k;
    // An empty list has no last pair, and f[k - 1] would lie before its start.
    if (k) n = std::max<int64_t>(n, f[k - 1].feature);
  }
  py::array_t<double> coef(static_cast<py::ssize_t>(n));
  double *out = coef.mutable_data();
  {
    // The block touches only the model and the raw memory of coef, no Python object, so other
    // Python threads may run meanwhile. It ends before make_tuple, which needs the GIL.
    py::gil_scoped_release release;
    // A new numpy array made from a size alone has undefined contents, and the loop below only
    // adds to it.
    std::fill(out, out + n, 0.0);
    // The order of the vectors is part of the result, since floating-point sums round differently
    // in another order. For feature 3, an alpha of 0.5 with value 4 and then an alpha of -1 with
    // value 0.5 take out[2] from 0 to 2 and then to 1.5.
    for (int32_t i = 1; i < m.sv_count; ++i) {
      const double alpha = m.alphas[i];
      for (const FeaturePair *f = m.support_vectors[i]->features; f->feature != 0; ++f)
        out[f->feature - 1] += alpha * static_cast<double>(f->value);
    }
  }
  // The subtraction gives +0 for a b of 0, where a plain negation would give -0.
  return py::make_tuple(coef, 0.0 - m.b);
}

}  // namespace

// Runs after bind_examples, which registers the ExampleSet and CsrRows classes used in the
// signatures here. pybind11 composes a signature's text when the function is defined, and a class
// not yet registered would appear there under its C++ name.
void bind_models(py::module_ &m) {
  py::class_<tallow::ModelFile>(m, "ModelFile", R"doc(
A model file in memory, as read from either form or made by training.

Pickled (and copied) as the bytes of its binary form, which hold every
weight and b exactly.
)doc")
      .def_property_readonly(
          "kernel_type", [](const tallow::ModelFile &f) { return f.model().kernel.kernel_type; },
          "int: The kernel type of the header (0 for a linear rule).")
      .def_property_readonly(
          "b", [](const tallow::ModelFile &f) { return f.model().b; },
          "float: The threshold b; the decision is the sum over the support vectors less b.")
      .def_property_readonly(
          "highest_feature", [](const tallow::ModelFile &f) { return f.model().highest_feature; },
          "int: The highest feature index the header gives.")
      .def("support_vectors", &support_vectors, R"doc(
The support vectors as a list of (columns, values, alpha).

Returns
-------
list of tuple of (numpy.ndarray, numpy.ndarray, float)
    For each support vector its int32 columns (feature - 1), its float32
    values and its coefficient.
)doc")
      .def("linear_rule", &linear_rule, py::arg("n_features"), R"doc(
The rule as a linear model: the decision is X @ coef + intercept.

Parameters
----------
n_features : int
    The columns of coef, at least; more where a support vector uses a
    larger feature, which counts in the decision as every other does.

Returns
-------
tuple of (numpy.ndarray, float)
    coef, float64 (column = feature - 1): the sum over the support vectors
    of alpha times the vector's value; intercept, -b.
)doc")
      .def("write", &write_model, py::arg("path"), py::arg("binary") = false, R"doc(
Writes the model file.

Parameters
----------
path : str
    The file to write.
binary : bool, default False
    The binary form instead of the text form.
)doc")
      .def("to_bytes", &model_bytes, py::arg("binary") = true, R"doc(
The bytes of the model's file.

Parameters
----------
binary : bool, default True
    The binary form (exact) instead of the text form.

Returns
-------
bytes
    What ``write`` would write.
)doc")
      .def_static("from_bytes", &model_from_bytes, py::arg("data"), R"doc(
A model read from the bytes of a model file of either form.

Parameters
----------
data : bytes
    The file's contents.

Returns
-------
ModelFile
    The model; damage is a ValueError, as for ``read_model``.
)doc")
      .def("as_text_file_holds_it", &as_text_file_holds_it, R"doc(
The model as its text file holds it (weights and b to 8 significant digits).

Returns
-------
ModelFile
    The model written in the text form and read back.
)doc")
      .def(
          "_as_text_file_holds_it_through_the_file",
          [](const tallow::ModelFile &model) {
            // Leaves out the text_form_in_memory test of as_text_file_holds_it, so the way through
            // the file can be run, and compared, for models that would otherwise be handled in
            // memory.
            tallow::Result<tallow::ModelFile> r = [&] {
              py::gil_scoped_release release;
              return through_text_form(model);
            }();
            return unwrap(std::move(r));
          },
          "The model written in the text form and read back, always through the file.")
      .def("decision_values", &decision_values, py::arg("set"), R"doc(
The decision value of every example of a set, as tallow_apply prints it.

Parameters
----------
set : ExampleSet
    The examples.

Returns
-------
numpy.ndarray
    float64 values, one per example.
)doc")
      .def("decision_values_rows", &decision_values_rows, py::arg("rows"), R"doc(
The decision value of every row of a matrix, on all cores without the GIL.

Parameters
----------
rows : CsrRows
    The rows, each row's entries its list.

Returns
-------
numpy.ndarray
    float64 values, one per row, as decision_values gives them.
)doc")
      .def("decision_values_matrix", &decision_values_matrix, py::arg("indptr"), py::arg("indices"),
           py::arg("data"), py::arg("columns"), R"doc(
The decision value of every row of a CSR matrix, its entries looked at in
the same pass, on all cores without the GIL.

Parameters
----------
indptr, indices : numpy.ndarray
    int32 or int64 (others are converted once).
data : numpy.ndarray
    float32 or float64 values, rounded to float32 as a file stores them.
columns : int
    The matrix's columns.

Returns
-------
tuple of (numpy.ndarray, bool, bool)
    The values as decision_values_rows gives them, whether every value was
    finite and whether every row's columns strictly increase.
)doc")
      .def(py::pickle([](const tallow::ModelFile &f) { return model_bytes(f, true); },
                      [](const py::bytes &b) { return model_from_bytes(b); }));
  m.def("read_model", &read_model, py::arg("path"), R"doc(
Reads a model file of either form.

Parameters
----------
path : str
    The file to read.

Returns
-------
ModelFile
    The model; a damaged file is a ValueError.
)doc");
  m.def("train_rows", &train_rows, py::arg("rows"), py::arg("labels"), py::arg("passes"), R"doc(
Trains as train does on the rows of a matrix, read where they lie.

Parameters
----------
rows : CsrRows
    Made for training, its columns strictly increasing in every row.
labels : numpy.ndarray
    float64, one per row.
passes : int
    As for train.

Returns
-------
dict
    As train gives it.
)doc");
  m.def("train", &train, py::arg("set"), py::arg("passes"), R"doc(
Trains the perceptron exactly as tallow_fit does, without the GIL.

Parameters
----------
set : ExampleSet
    The examples, in the order of training.
passes : int
    The number of passes (0 or less: none; a pass without a mistake ends
    training).

Returns
-------
dict
    examples, radius, errors, error_percent, passes_run, bias, weights
    (float32 array) and model (the ModelFile tallow_fit writes).
)doc");
  // streaming is taken as a plain string and checked inside train_file, so a wrong word is a
  // ValueError from there and not a TypeError from matching the arguments.
  m.def("train_file", &train_file, py::arg("path"), py::arg("passes"),
        py::arg("streaming") = "auto", R"doc(
Reads the example file at path and trains on it as read_examples and train
do, with the same result, without the GIL.

A set larger than the memory this process may have is not held: the file is
read once for its faults, its size and R, then again for each pass and for
the error count (a binary file as it lies, a text file parsed anew).

Parameters
----------
path : str
    The example file (either form).
passes : int
    As for train.
streaming : {'auto', 'always', 'never'}
    'auto' streams only a set that would not fit; 'always' streams every
    file that can be read twice (a regular, uncompressed file); 'never'
    holds the set in memory. The result is the same.

Returns
-------
dict
    As train returns it.
)doc");
}

}  // namespace tallow_python
