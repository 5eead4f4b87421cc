#include "model_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "error_translation.h"
#include "tallow.hpp"

namespace py = pybind11;

namespace tallow_python {
namespace {

py::dict train(const tallow::ExampleSet &set, int32_t passes, unsigned threads) {
  tallow::Options options;
  options.threads = threads;
  tallow::Result<tallow::Training> r = [&] {
    py::gil_scoped_release release;
    return tallow::train(set, passes, options);
  }();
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

tallow::ModelFile read_model(const std::string &path) {
  tallow::Result<tallow::ModelFile> r = [&] {
    py::gil_scoped_release release;
    return tallow::read_model(path);
  }();
  return unwrap(std::move(r));
}

void write_model(const tallow::ModelFile &model, const std::string &path, bool binary) {
  tallow::Status s = [&] {
    py::gil_scoped_release release;
    return tallow::write_model(path, model, binary ? tallow::Form::binary : tallow::Form::text);
  }();
  unwrap(std::move(s));
}

py::array_t<double> decision_values(const tallow::ModelFile &model, const tallow::ExampleSet &set) {
  tallow::Result<std::vector<double>> r = [&] {
    py::gil_scoped_release release;
    return tallow::decision_values(model, set);
  }();
  std::vector<double> v = unwrap(std::move(r));
  return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// The support vectors as (columns, values, alpha): column = feature - 1.
py::list support_vectors(const tallow::ModelFile &mf) {
  const Model &m = mf.model();
  py::list out;
  for (int32_t i = 1; i < m.sv_count; ++i) {
    const FeaturePair *f = m.support_vectors[i]->features;
    std::size_t n = 0;
    while (f[n].feature != 0) ++n;
    py::array_t<int32_t> columns(static_cast<py::ssize_t>(n));
    py::array_t<float> values(static_cast<py::ssize_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
      columns.mutable_data()[k] = f[k].feature - 1;
      values.mutable_data()[k] = f[k].value;
    }
    out.append(py::make_tuple(columns, values, m.alphas[i]));
  }
  return out;
}

}  // namespace

void bind_models(py::module_ &m) {
  py::class_<tallow::ModelFile>(m, "ModelFile")
      .def_property_readonly("kernel_type",
                             [](const tallow::ModelFile &f) { return f.model().kernel.kernel_type; })
      .def_property_readonly("b", [](const tallow::ModelFile &f) { return f.model().b; })
      .def_property_readonly("highest_feature",
                             [](const tallow::ModelFile &f) { return f.model().highest_feature; })
      .def("support_vectors", &support_vectors)
      .def("write", &write_model, py::arg("path"), py::arg("binary") = false)
      .def("decision_values", &decision_values, py::arg("set"));
  m.def("read_model", &read_model, py::arg("path"));
  m.def("train", &train, py::arg("set"), py::arg("passes"), py::arg("threads") = 0u);
}

}  // namespace tallow_python
