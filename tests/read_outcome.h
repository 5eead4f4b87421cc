// What reading a text example file gave, in a form the tests compare: every
// field of every example, or everything the failure would print and where
// it points (line and byte offset).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "byte_source.h"
#include "error_report.h"
#include "example_records.h"
#include "text_example_reader.h"

namespace tallow_test {

struct ReadOutcome {
  bool failed = false;
  std::string message;
  std::vector<double> labels, costs, norms;
  std::vector<int32_t> qids;
  std::vector<std::vector<std::pair<int32_t, float>>> lists;
  int32_t highest = -1;

  bool operator==(const ReadOutcome &) const = default;
};

inline ReadOutcome read_outcome(const std::optional<tallow::Error> &failure,
                                const tallow::ExampleRecords &set) {
  ReadOutcome r;
  if (failure) {
    r.failed = true;
    // Where the line is must not depend on how the input was cut either.
    const tallow::ErrorText t = tallow::render(*failure);
    r.message = std::to_string(failure->line) + ":" + std::to_string(failure->offset) + "|" +
                t.perror_text + "|" + std::to_string(t.perror_errno) + "|" + t.stderr_text + "|" +
                t.stdout_text;
    return r;
  }
  r.highest = set.highest_feature;
  for (int32_t i = 0; i < set.count; ++i) {
    const Document &d = set.docs[i];
    EXPECT_EQ(d.index, i);
    r.labels.push_back(set.labels[i]);
    r.costs.push_back(d.cost);
    r.norms.push_back(d.norm_sq);
    r.qids.push_back(d.qid);
    std::vector<std::pair<int32_t, float>> list;
    for (const FeaturePair *p = d.features; p->feature != 0; ++p) {
      list.emplace_back(p->feature, p->value);
    }
    r.lists.push_back(list);
  }
  return r;
}

// Reads `text` as a text example file named `name` through a stream, with
// the given threads and piece size; by default front to back in one piece on
// one thread.
inline ReadOutcome read_text_outcome(const std::string &text, const char *name,
                                     unsigned threads = 1,
                                     std::size_t piece = std::size_t(1) << 30) {
  FILE *stream = text.empty() ? std::fopen("/dev/null", "r")
                              : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  tallow::ByteSource source;
  source.attach(stream);
  tallow::ExampleRecords set;
  const auto failure = tallow::read_text_examples(source, name, set, threads, piece);
  std::fclose(stream);
  return read_outcome(failure, set);
}

}  // namespace tallow_test
