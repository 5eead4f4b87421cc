// A C++ program built against the installed library through its C++ face:
// an example set read from memory, trained, its model written and read
// back, and the decision values checked against the labels.
#include <cstdio>
#include <string>

#include "tallow.hpp"

int main(int argc, char **argv) {
  const std::string path = std::string(argc > 1 ? argv[1] : ".") + "/api_model.mod";
  auto set = tallow::read_examples_buffer("1 1:1 3:0.5\n-1 2:1\n1 1:0.75\n");
  if (!set) {
    std::fprintf(stderr, "%s\n", set.error().what().c_str());
    return 1;
  }
  auto training = tallow::train(*set, 10);
  if (!training) return 1;
  if (!tallow::write_model(path, training->model, tallow::Form::text)) return 1;
  auto model = tallow::read_model(path);
  if (!model) return 1;
  auto values = tallow::decision_values(*model, *set);
  if (!values) return 1;
  bool ok = training->errors == 0 && values->size() == 3;
  for (std::size_t i = 0; ok && i < values->size(); ++i) ok = (*set)[i].label * (*values)[i] > 0;
  auto missing = tallow::read_examples(path + ".none");
  ok = ok && !missing && missing.error().kind == tallow::ErrorKind::io;
  std::puts(ok ? "c++ api consumer ok" : "c++ api consumer: unexpected results");
  return ok ? 0 : 1;
}
