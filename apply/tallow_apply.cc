// tallow_apply: applies a stored model to an example set, prints how well it
// does and, on request, every example's decision value.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.h"
#include "fileio_messages.hpp"
#include "format.hpp"
#include "program_input.h"
#include "program_main.h"
#include "progress_line.h"
#include "tallow.hpp"

namespace {

using tallow::exit_with_error;

constexpr const char *kUsage =
    "usage: tallow_apply [--predictions FILE] example_file model_file\n"
    "\n"
    "Applies the model in model_file to the examples in example_file (each file\n"
    "text or binary; either may be -, standard input) and prints a summary of how\n"
    "many are misclassified.\n"
    "\n"
    "  --predictions FILE   write each example's decision value, one per line\n"
    "                       (FILE - is standard output; the summary then goes\n"
    "                       to standard error)\n"
    "  -h, --help           print this text\n"
    "  --version            print the version\n";

const tallow::CommandLineSpec kCommandLine{"tallow_apply", kUsage, "--predictions",
                                           "--predictions needs a file",
                                           "example_file and model_file are needed"};

struct Arguments {
  const char *predictions = nullptr;
  const char *examples = nullptr;
  const char *model = nullptr;
};

Arguments parse_arguments(int argc, char **argv) {
  const tallow::CommandLine line = tallow::parse_command_line(kCommandLine, argc, argv);
  if (line.option_value != nullptr && line.option_value[0] == '\0') {
    tallow::usage_error(kCommandLine, "--predictions needs a file");
  }
  if (tallow::is_standard_stream(line.first) && tallow::is_standard_stream(line.second)) {
    tallow::usage_error(kCommandLine, "example_file and model_file cannot both be standard input");
  }
  return Arguments{line.option_value, line.first, line.second};
}

// The decision values, one per line, to a file or to standard output.
class PredictionWriter {
 public:
  explicit PredictionWriter(const char *path) : to_stdout_(tallow::is_standard_stream(path)) {
    if (!to_stdout_) {
      tallow::Result<tallow::FileWriter> opened = tallow::FileWriter::open(path);
      if (!opened) exit_with_error(opened.error());
      file_.emplace(std::move(opened).value());
    }
  }

  void add(long double decision) {
    if (sizeof buffer_ - used_ < tallow::kFormattedMax + 1) flush();
    char *end = tallow::format_general(buffer_ + used_, static_cast<double>(decision), 8);
    *end++ = '\n';
    used_ = static_cast<std::size_t>(end - buffer_);
  }

  void close() {
    flush();
    if (!to_stdout_) {
      if (tallow::Status closed = file_->close(); !closed) exit_with_error(closed.error());
    } else if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      exit_with_error(tallow::io_error("standard output", errno));
    }
  }

 private:
  void flush() {
    if (to_stdout_) {
      std::fwrite(buffer_, 1, used_, stdout);
    } else {
      file_->write(std::string_view(buffer_, used_));
    }
    used_ = 0;
  }

  bool to_stdout_;
  std::optional<tallow::FileWriter> file_;
  char buffer_[1 << 16];
  std::size_t used_ = 0;
};

// Counts over the labelled examples. A label of 0 marks an unlabelled example,
// which is left out of the figures.
// Precision and recall are those of the class +1, with each example taken as
// predicted in its own class exactly when it is not misclassified. A decision
// value that is not a number predicts no class: it is misclassified, and
// counted apart.
struct Tally {
  long long examples = 0;
  long long labelled = 0;
  long long misclassified = 0;
  long long not_a_number = 0;  // labelled examples whose decision value is NaN
  long long true_positive = 0;
  long long false_positive = 0;
  long long false_negative = 0;
  bool only_plus_minus_one = true;

  void add(double label, long double decision) {
    ++examples;
    if (label == 0.0) return;
    ++labelled;
    // The trainer's rule, zero counts as wrong; and so does a decision that
    // is not a number, which the trainer's comparison would let pass.
    const bool undecided = std::isnan(decision);
    const bool wrong = undecided || static_cast<long double>(label) * decision <= 0.0L;
    misclassified += wrong;
    not_a_number += undecided;
    if (label == 1.0) {
      (wrong ? false_negative : true_positive) += 1;
    } else if (label == -1.0) {
      false_positive += wrong && !undecided;
    } else {
      only_plus_minus_one = false;
    }
  }
};

void append_integer(std::string &s, long long v) {
  char number[tallow::kFormattedMax];
  s.append(number, tallow::format_integer(number, v));
}

void append_percent(std::string &s, double v) {
  char number[tallow::kFormattedMax];
  s.append(number, tallow::format_fixed(number, v, 2));
  s += '%';
}

// "name: P% (part of whole what)" and a newline.
void append_share(std::string &s, const char *name, long long part, long long whole,
                  const char *what) {
  s += name;
  s += ": ";
  append_percent(s, tallow::percent(part, whole));
  s += " (";
  append_integer(s, part);
  s += " of ";
  append_integer(s, whole);
  s += ' ';
  s += what;
  s += ")\n";
}

std::string summary(const Tally &t) {
  std::string s = "Examples: ";
  append_integer(s, t.examples);
  s += " (";
  append_integer(s, t.labelled);
  s += " labelled, ";
  append_integer(s, t.examples - t.labelled);
  s += " unlabelled)\n";
  if (const long long left_out = t.examples - t.labelled; left_out > 0) {
    // Other tools write 0 and 1 for two classes; a 0 here is taken as no label.
    s += "Left out: ";
    append_integer(s, left_out);
    s += left_out == 1 ? " example labelled 0, which marks it unlabelled"
                       : " examples labelled 0, which marks them unlabelled";
    s += "; the rule is trained for labels -1 and +1\n";
  }
  s += "Misclassified: ";
  append_integer(s, t.misclassified);
  s += '\n';
  if (t.not_a_number > 0) {
    s += "Not a number: ";
    append_integer(s, t.not_a_number);
    s += t.not_a_number == 1 ? " decision value, counted as misclassified\n"
                             : " decision values, counted as misclassified\n";
  }
  s += "Error rate: ";
  append_percent(s, tallow::percent(t.misclassified, t.labelled));
  s += "\nAccuracy: ";
  append_percent(s, tallow::percent(t.labelled - t.misclassified, t.labelled));
  s += '\n';
  if (t.labelled > 0 && t.only_plus_minus_one) {
    const long long predicted = t.true_positive + t.false_positive;
    const long long actual = t.true_positive + t.false_negative;
    append_share(s, "Precision", t.true_positive, predicted, "predicted +1");
    append_share(s, "Recall", t.true_positive, actual, "labelled +1");
  }
  return s;
}

// Ends the program with the error of a failed call.
template <typename T>
T take(tallow::Result<T> result) {
  if (!result) exit_with_error(result.error());
  return std::move(result).value();
}

int run(int argc, char **argv) {
  const Arguments a = parse_arguments(argc, argv);
  tallow::ProgressLine progress;

  // The model first: a wrong model file is reported before a large example
  // file is read. The reader refuses any damage (a pair that doesn't parse,
  // say): no figures come from a damaged model.
  const std::string model_name = tallow::input_name(a.model);
  const tallow::ModelFile model_file =
      take(tallow::is_standard_stream(a.model) ? tallow::read_model_fd(0, model_name)
                                               : tallow::read_model(a.model));
  const tallow::DecisionFunction decide =
      take(tallow::DecisionFunction::of(model_file, model_name));

  tallow::Options options;
  options.progress = progress.callback();
  const std::string examples_name = tallow::input_name(a.examples);
  const tallow::ExampleSet set = take(tallow::is_standard_stream(a.examples)
                                          ? tallow::read_examples_fd(0, examples_name, options)
                                          : tallow::read_examples(a.examples, options));
  progress.erase();

  std::optional<PredictionWriter> predictions;
  if (a.predictions) predictions.emplace(a.predictions);
  Tally tally;
  const Document *docs = set.documents();
  const double *labels = set.labels();
  for (std::size_t i = 0; i < set.size(); ++i) {
    const long double decision = decide(docs[i]);
    if (predictions) predictions->add(decision);
    tally.add(labels[i], decision);
  }
  if (predictions) predictions->close();

  const std::string text = summary(tally);
  const bool to_stderr = a.predictions && tallow::is_standard_stream(a.predictions);
  FILE *report = to_stderr ? stderr : stdout;
  std::fputs(text.c_str(), report);
  if (std::fflush(report) != 0 || std::ferror(report)) {
    exit_with_error(tallow::io_error(to_stderr ? "standard error" : "standard output", errno));
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return tallow::program_main(run, argc, argv); }
