// A C++ program built against the installed library through its C++ face:
// an example set read from memory, trained, its model written and read
// back (also as "whichever file it is"), the decision values checked
// against the labels, and a figure written through the library's writer.
#include <cstdio>
#include <string>

#include "fileio_messages.hpp"
#include "format.hpp"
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
  auto either = tallow::read_model_or_examples(path);
  ok = ok && either && either->is_model() && either->form == tallow::Form::text;
  auto decide = tallow::DecisionFunction::of(*model, path);
  ok = ok && decide && (*decide)(set->documents()[0]) > 0;
  char number[tallow::kFormattedMax];
  auto out = tallow::FileWriter::open(path + ".percent");
  if (!out) tallow::exit_with_error(out.error());
  out->write(std::string(number, tallow::format_fixed(number, tallow::percent(1, 3), 2)));
  ok = ok && out->close();
  char back[16] = {};
  if (FILE *f = std::fopen((path + ".percent").c_str(), "r")) {
    ok = ok && std::fread(back, 1, sizeof back - 1, f) == 5 && std::string(back) == "33.33";
    std::fclose(f);
  } else {
    ok = false;
  }
  std::puts(ok ? "c++ api consumer ok" : "c++ api consumer: unexpected results");
  return ok ? 0 : 1;
}
