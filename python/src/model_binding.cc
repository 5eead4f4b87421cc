#include "model_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "call_guard.h"
#include "error_translation.h"
#include "tallow.hpp"

namespace py = pybind11;

namespace tallow_python {
namespace {

py::dict train(const tallow::ExampleSet &set, int32_t passes) {
  tallow::Result<tallow::Training> r = [&] {
    py::gil_scoped_release release;
    return tallow::train(set, passes);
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
  path_argument(path);
  SignalsHandled signals;
  tallow::Result<tallow::ModelFile> r = [&] {
    py::gil_scoped_release release;
    return tallow::read_model(path);
  }();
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
  signals.raise_if_stopped();
  unwrap(std::move(s));
}

// The model as its text file holds it: written through the library's text
// writer into a memory file and read back, so that its weights and b have
// the 8 significant digits that tallow_fit's file gives tallow_apply.
tallow::Error memory_file_failure(const char *what) {
  tallow::Error e;
  e.kind = errno == ENOMEM ? tallow::ErrorKind::out_of_memory : tallow::ErrorKind::io;
  e.sys_errno = errno;
  e.message = what;
  return e;
}

tallow::Result<tallow::ModelFile> through_text_form(const tallow::ModelFile &model) {
  const int fd = memfd_create("tallow-model", MFD_CLOEXEC);
  if (fd < 0) return memory_file_failure("cannot make a memory file for the model");
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // Written through the descriptor's path (the writer keeps its offset), read from the start.
  tallow::Status written =
      tallow::write_model("/proc/self/fd/" + std::to_string(fd), model, tallow::Form::text);
  if (!written) return std::move(written).error();
  if (lseek(fd, 0, SEEK_SET) != 0) return memory_file_failure("cannot rewind the model's memory file");
  return tallow::read_model_fd(fd, "the model's memory file");
}

tallow::ModelFile as_text_file_holds_it(const tallow::ModelFile &model) {
  tallow::Result<tallow::ModelFile> r = [&] {
    py::gil_scoped_release release;
    return through_text_form(model);
  }();
  return unwrap(std::move(r));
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
      .def("as_text_file_holds_it", &as_text_file_holds_it)
      .def("decision_values", &decision_values, py::arg("set"));
  m.def("read_model", &read_model, py::arg("path"));
  m.def("train", &train, py::arg("set"), py::arg("passes"));
}

}  // namespace tallow_python
