// The parts of the public API that the programs stand on: an input read once
// as whichever file it is, a binary set's pair counts and the check that
// uses them, training with step hooks and the lean model, the decision
// function, the file writer, and the C interface's messages for an Error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileio.h"
#include "fileio_messages.hpp"
#include "tallow.hpp"
#include "test_support.h"

namespace {

using tallow::ErrorKind;
using tallow::Form;
using tallow_test::read_file;
using tallow_test::TempDir;
using tallow_test::write_file;

const std::string kBundled = std::string(TALLOW_FIXTURES) + "/../../examples/train.dat";

// Every pair of every example, as text.
std::string contents(const tallow::ExampleSet &set) {
  std::string s;
  for (const tallow::Example &x : set) {
    s += std::to_string(x.label) + " " + std::to_string(x.qid) + " " + std::to_string(x.cost) + "|";
    for (const FeaturePair &p : x.pairs)
      s += std::to_string(p.feature) + ":" + std::to_string(p.value) + " ";
    s += "\n";
  }
  return s;
}

// ---------------------------------------------------------------- either file

// The four kinds of file, each through a pipe that brings a few bytes per
// read: the first line decides, and the reader of that kind reads on from
// there, giving what the reader of that kind alone gives for the file.
TEST(ApiEitherFile, EachKindFromAPipeReadOnce) {
  TempDir dir;
  auto set = tallow::read_examples(kBundled);
  ASSERT_TRUE(set.ok());
  auto trained = tallow::train(*set, 5);
  ASSERT_TRUE(trained.ok());
  ASSERT_TRUE(tallow::write_examples(dir.file("x.bin"), *set, Form::binary).ok());
  ASSERT_TRUE(tallow::write_model(dir.file("m.txt"), trained->model, Form::text).ok());
  ASSERT_TRUE(tallow::write_model(dir.file("m.bin"), trained->model, Form::binary).ok());
  struct Case {
    std::string path;
    bool model;
    Form form;
  };
  const Case cases[] = {{kBundled, false, Form::text},
                        {dir.file("x.bin"), false, Form::binary},
                        {dir.file("m.txt"), true, Form::text},
                        {dir.file("m.bin"), true, Form::binary}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    tallow_test::PipeFeed feed(read_file(c.path), 7);
    const int fd = ::open(feed.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto read = tallow::read_model_or_examples_fd(fd, "the pipe");
    ::close(fd);
    ASSERT_TRUE(read.ok()) << read.error().what();
    EXPECT_EQ(read->is_model(), c.model);
    EXPECT_EQ(read->form, c.form);
    if (c.model) {
      ASSERT_TRUE(tallow::write_model(dir.file("again"), read->model(), c.form).ok());
      EXPECT_EQ(read_file(dir.file("again")), read_file(c.path));
    } else {
      EXPECT_EQ(contents(read->examples()), contents(*set));
    }
  }
}

// The checks are those of the reader of each kind, and errors name the input.
TEST(ApiEitherFile, ErrorsAreThoseOfTheReaderOfItsKind) {
  TempDir dir;
  write_file(dir.file("bad.mod"),
             "Orvalinde Version V5.00\n0 # kernel type\n3 # d\n1 # g\n1 # s\n1 # r\nempty# u\n"
             "3 # highest\n2 # docs\n2 # svs\n0 # b\n1 1:1 x:2\n");
  write_file(dir.file("other.mod"), "Orvalinde Version V4.00\n");
  write_file(dir.file("bad.dat"), "1 1:1\n-1 3:1 2:1\n");
  write_file(dir.file("empty"), "");
  const std::pair<const char *, bool> cases[] = {
      {"bad.mod", true}, {"other.mod", true}, {"bad.dat", false}};
  for (const auto &[name, model] : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    auto either = tallow::read_model_or_examples(path);
    ASSERT_FALSE(either.ok());
    const tallow::Error alone =
        model ? tallow::read_model(path).error() : tallow::read_examples(path).error();
    EXPECT_EQ(either.error().kind, alone.kind);
    EXPECT_EQ(either.error().what(), alone.what());
    EXPECT_EQ(either.error().file, path);
  }
  auto empty = tallow::read_model_or_examples(dir.file("empty"));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->is_model());
  EXPECT_EQ(empty->examples().size(), 0u);
  auto missing = tallow::read_model_or_examples(dir.file("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::io);
  EXPECT_EQ(missing.error().sys_errno, ENOENT);
}

// ---------------------------------------------------------------- pair counts

// A binary file's list may end at a terminator before its count: the set
// shows the counts, and neither form is written from it, where a text set
// has no counts and is written.
TEST(ApiPairCounts, ABinarySetsCountsRefuseAListThatEndsEarly) {
  using tallow_test::Example;
  TempDir dir;
  const std::vector<Example> examples{{1.0, 0, 1.0, {{1, 1.0f}, {0, 0.0f}}},
                                      {-1.0, 0, 1.0, {{2, 1.0f}, {0, 0.0f}, {5, 3.0f}, {0, 0.0f}}}};
  write_file(dir.file("early.bin"), tallow_test::encode(examples));
  auto set = tallow::read_examples(dir.file("early.bin"));
  ASSERT_TRUE(set.ok()) << set.error().what();
  const std::vector<int32_t> counts(set->pair_counts().begin(), set->pair_counts().end());
  EXPECT_EQ(counts, (std::vector<int32_t>{2, 4}));
  for (Form form : {Form::text, Form::binary}) {
    SCOPED_TRACE(form == Form::text ? "text" : "binary");
    auto checked = tallow::check_writable(*set, form, "early.bin");
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().kind, ErrorKind::format);
    EXPECT_EQ(checked.error().what(),
              "early.bin: example 1 (counted from 0) has a terminating pair (feature 0) inside its "
              "feature list, after 1 of its 3 pairs; the pairs behind it would be lost");
    auto written = tallow::rewrite_examples(dir.file("out"), *set, form, "early.bin");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().what(), checked.error().what());
    EXPECT_EQ(tallow_test::entries(dir.path()), std::vector<std::string>{"early.bin"});
  }

  auto text = tallow::read_examples(kBundled);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->pair_counts().empty());
  for (Form form : {Form::text, Form::binary}) {
    ASSERT_TRUE(tallow::rewrite_examples(dir.file("out"), *text, form, kBundled).ok());
    auto back = tallow::read_examples(dir.file("out"));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(contents(*back), contents(*text));
  }
}

// What only the text form can't hold is refused for text alone, as the
// error of the named file; the zero-based numbers may go one higher.
TEST(ApiPairCounts, TextLimitsAreCheckedForTextOnly) {
  const std::vector<FeaturePair> high{{100000000, 1.0f}}, fine{{1, 1.0f}};
  const std::vector<tallow::Example> xs{{1.0, 0, 1.0, fine}, {std::nan(""), 0, 1.0, fine}};
  auto nan_label = tallow::ExampleSet::from_examples(xs);
  ASSERT_TRUE(nan_label.ok());
  auto refused = tallow::check_writable(*nan_label, Form::text, "in");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().what(),
      "in: example 1 (counted from 0) cannot be written as text that reads back the same: its "
      "label is not finite");
  EXPECT_TRUE(tallow::check_writable(*nan_label, Form::binary, "in").ok());
  const std::vector<tallow::Example> limit{{1.0, 0, 1.0, high}};
  auto above = tallow::ExampleSet::from_examples(limit);
  ASSERT_TRUE(above.ok());
  EXPECT_FALSE(tallow::check_writable(*above, Form::text, "in").ok());
  EXPECT_TRUE(tallow::check_writable(*above, Form::text, "in", true).ok());
}

// ---------------------------------------------------------------- training

// The hooks come in the order of the steps, each with what is known by
// then, and the report tallow_fit prints from them is its own; the lean
// model names only the weights training set and is tallow_fit's file.
TEST(ApiTrainingOptions, StepsInOrderAndTheLeanModelIsTallowFits) {
  TempDir dir;
  write_file(dir.file("sparse.dat"), "1 1:1 9000:0.5\n-1 2:1\n1 1:0.5 40000:1\n");
  for (const std::string &input : {kBundled, dir.file("sparse.dat")}) {
    SCOPED_TRACE(input);
    auto set = tallow::read_examples(input);
    ASSERT_TRUE(set.ok());
    const tallow_test::RunResult fit =
        tallow_test::run_program("tallow_fit", {input, dir.file("fit.mod"), "7"});
    ASSERT_EQ(fit.status, 0) << fit.err;
    std::vector<tallow::TrainingStep> steps;
    std::vector<tallow::Training> seen;
    tallow::TrainingOptions how;
    how.lean = true;
    how.after_step = [&](tallow::TrainingStep step, const tallow::Training &t) {
      steps.push_back(step);
      tallow::Training copy;
      copy.examples = t.examples;
      copy.radius = t.radius;
      copy.passes_run = t.passes_run;
      copy.errors = t.errors;
      copy.error_percent = t.error_percent;
      seen.push_back(std::move(copy));
    };
    auto t = tallow::train(*set, 7, {}, how);
    ASSERT_TRUE(t.ok()) << t.error().what();
    using S = tallow::TrainingStep;
    ASSERT_EQ(steps, (std::vector<S>{S::radius, S::set_up, S::passes, S::error_count}));
    EXPECT_EQ(seen[0].examples, static_cast<int32_t>(set->size()));
    EXPECT_EQ(seen[0].radius, t->radius);
    EXPECT_EQ(seen[2].passes_run, t->passes_run);
    EXPECT_EQ(seen[3].errors, t->errors);
    EXPECT_EQ(seen[3].error_percent, t->error_percent);
    EXPECT_TRUE(t->weights.empty());
    ASSERT_TRUE(tallow::write_model(dir.file("api.mod"), t->model, Form::text).ok());
    EXPECT_EQ(read_file(dir.file("api.mod")), read_file(dir.file("fit.mod")));
    // The same rule as the dense model's, with only the trained weights named.
    auto dense = tallow::train(*set, 7);
    ASSERT_TRUE(dense.ok());
    const FeaturePair *lean = t->model.model().support_vectors[1]->features;
    std::size_t named = 0;
    for (; lean[named].feature != 0; ++named) {
      const int32_t f = lean[named].feature;
      EXPECT_EQ(lean[named].value, dense->weights[static_cast<std::size_t>(f - 1)]) << f;
      EXPECT_NE(lean[named].value, 0.0f);
    }
    std::size_t nonzero = 0;
    for (float w : dense->weights) nonzero += w != 0.0f;
    EXPECT_EQ(named, input == kBundled ? dense->weights.size() : nonzero);
  }
}

// Errors about the set name its file; a hook that throws ends the training
// and its exception leaves train() as itself.
TEST(ApiTrainingOptions, TheNameIsInErrorsAndAHooksExceptionComesBack) {
  const std::vector<FeaturePair> fine{{1, 1.0f}};
  const std::vector<tallow::Example> xs{{1.0, 0, 1.0, fine}, {HUGE_VAL, 0, 1.0, fine}};
  auto bad = tallow::ExampleSet::from_examples(xs);
  ASSERT_TRUE(bad.ok());
  tallow::TrainingOptions how;
  how.name = "train.dat";
  auto t = tallow::train(*bad, 3, {}, how);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().file, "train.dat");
  EXPECT_EQ(t.error().what(),
            "train.dat: example 1 (counted from 0) cannot be trained on: its label is not finite");

  auto set = tallow::read_examples(kBundled);
  ASSERT_TRUE(set.ok());
  for (tallow::TrainingStep stop :
       {tallow::TrainingStep::radius, tallow::TrainingStep::error_count}) {
    how.after_step = [&](tallow::TrainingStep step, const tallow::Training &) {
      if (step == stop) throw std::runtime_error("stop here");
    };
    EXPECT_THROW((void)tallow::train(*set, 3, {}, how), std::runtime_error);
  }
}

// ---------------------------------------------------------------- decisions

TEST(ApiDecisionFunction, ValuesAreDecisionValuesAndAnUnknownKernelNamesTheFile) {
  TempDir dir;
  auto set = tallow::read_examples(kBundled);
  ASSERT_TRUE(set.ok());
  auto trained = tallow::train(*set, 4);
  ASSERT_TRUE(trained.ok());
  auto decide = tallow::DecisionFunction::of(trained->model);
  ASSERT_TRUE(decide.ok());
  auto values = tallow::decision_values(trained->model, *set);
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), set->size());
  for (std::size_t i = 0; i < set->size(); ++i) {
    EXPECT_EQ(static_cast<double>((*decide)(set->documents()[i])), (*values)[i]) << i;
  }

  trained->model.model().kernel.kernel_type = 7;
  auto unknown = tallow::DecisionFunction::of(trained->model, "m.mod");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, ErrorKind::format);
  EXPECT_EQ(unknown.error().what(),
            "m.mod: unknown kernel type 7 (known: 0 linear, 1 polynomial, 2 radial, 3 sigmoid)");
  EXPECT_FALSE(tallow::decision_values(trained->model, *set).ok());
}

// ---------------------------------------------------------------- output files

// The old file stays until the new one is whole and closed, and for good
// when the writer goes without close() or close() fails.
TEST(ApiFileWriter, TheOldFileStaysUntilCloseAndAfterAFailure) {
  TempDir dir;
  const std::string path = dir.file("out.txt");
  write_file(path, "old\n");
  {
    auto w = tallow::FileWriter::open(path);
    ASSERT_TRUE(w.ok()) << w.error().what();
    w->write("new ");
    w->write(std::string(3u << 20, 'x'));  // more than the buffer holds
    EXPECT_EQ(read_file(path), "old\n");
  }
  EXPECT_EQ(read_file(path), "old\n");
  EXPECT_EQ(tallow_test::entries(dir.path()), std::vector<std::string>{"out.txt"});

  auto w = tallow::FileWriter::open(path);
  ASSERT_TRUE(w.ok());
  w->write("new\n");
  ASSERT_TRUE(w->close().ok());
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_EQ(tallow_test::entries(dir.path()), std::vector<std::string>{"out.txt"});

  auto full = tallow::FileWriter::open("/dev/full");
  ASSERT_TRUE(full.ok());
  full->write("x");
  auto closed = full->close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, ErrorKind::io);
  EXPECT_EQ(closed.error().file, "/dev/full");
  EXPECT_EQ(closed.error().sys_errno, ENOSPC);

  auto nowhere = tallow::FileWriter::open(dir.file("no/such/dir"));
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().sys_errno, ENOENT);
  EXPECT_EQ(nowhere.error().file, dir.file("no/such/dir"));
}

// ---------------------------------------------------------------- messages

// A program that prints the Error of a C++ call prints byte for byte what
// the C interface prints for the same failure, and ends as it does.
TEST(ApiMessages, AnErrorPrintsAsTheCInterfacePrintsIt) {
  TempDir dir;
  const std::vector<std::pair<const char *, std::string>> files{
      {"order", "1 1:1\n-1 3:1 2:1\n"},
      {"label", "1 1:1\nx 1:1\n"},
      {"item", "1 1:1\n-1 2:1 what 4:1\n"},
      {"range", "1 1:1e999\n"},
      {"blank", "1 1:1\n\n"},
      {"limit", "1 100000000:1\n"},
      {"binary cut short", "ORVL Binary Version V5.00\n" + tallow_test::i32(3)},
  };
  for (const auto &[name, text] : files) {
    SCOPED_TRACE(name);
    write_file(dir.file("x.dat"), text);
    const std::string path = dir.file("x.dat");
    const tallow_test::RunResult c = tallow_test::capture([&] {
      Document *docs = nullptr;
      double *labels = nullptr;
      int32_t highest = 0, count = 0;
      ORVL_read_documents(path.c_str(), &docs, &labels, &highest, &count);
    });
    const tallow_test::RunResult cxx = tallow_test::capture([&] {
      auto set = tallow::read_examples(path);
      if (set.ok()) return;
      tallow::print_error(set.error());
      std::fflush(stdout);
      std::_Exit(1);
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(cxx.status, c.status);
    EXPECT_EQ(cxx.out, c.out);
    EXPECT_EQ(cxx.err, c.err);
    EXPECT_FALSE(c.out.empty() && c.err.empty());
  }
  const tallow_test::RunResult missing = tallow_test::capture(
      [] { tallow::exit_with_error(tallow::io_error("standard output", EPIPE)); });
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "standard output: Broken pipe\n");
  // As the C interface's allocator ends a process that it can't serve.
  const tallow_test::RunResult memory = tallow_test::capture([] { tallow::exit_out_of_memory(); });
  EXPECT_EQ(memory.status, 1);
  EXPECT_EQ(memory.err, "Out of memory!\n: Cannot allocate memory\n");
  EXPECT_EQ(memory.out, "");
}

}  // namespace
