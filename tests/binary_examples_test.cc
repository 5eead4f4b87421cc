// The binary example file: its exact bytes, reading it back, round trips
// with the text form, lists taken as they stand, pipes, and the trainer on a
// binary file against the text file it was written from and against an
// independent merge-walk perceptron.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fileio.h"
#include "records.h"
#include "reference_training.h"
#include "test_support.h"

namespace {

using tallow_test::read_file;
using tallow_test::run_program;
using tallow_test::run_shell;
using tallow_test::RunResult;
using tallow_test::shell_quoted;
using tallow_test::TempDir;
using tallow_test::write_file;

// The header is 26 bytes long: an empty set is this header plus a four-byte count, 30 bytes in
// all. Fixed offsets in the tests, such as 30 for the list lengths and 78 for the first pair,
// count on that length.
const std::string &kHeader = tallow_test::kBinaryExampleHeader;

// ---- bytes, built without the library ----

using tallow_test::bits;
using tallow_test::encode;
using tallow_test::Example;
using tallow_test::f32;
using tallow_test::f32_from_bits;
using tallow_test::f64;
using tallow_test::i32;
using tallow_test::le;

// Characters that are not hex digits are skipped, so the blanks between bytes are free to use, and
// an odd digit left over at the end is dropped. "3F" gives 3 * 16 + 15 = 63, one byte.
std::string from_hex(const std::string &hex) {
  std::string out;
  int nibbles = 0, value = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      continue;
    value = value * 16 + d;
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = value = 0;
    }
  }
  return out;
}

// The library's view of the same set: Documents referring to the lists.
struct Docs {
  // The Documents in docs point into these vectors, so they must live as long as docs is used.
  // Moving a Docs keeps the heap blocks and so the pointers; in a copy, docs would still point
  // into the lists of the original.
  std::vector<std::vector<FeaturePair>> lists;
  std::vector<Document> docs;
  std::vector<double> labels;
};

// index_base and norm go into every Document as given. A test can pass values that no reader would
// compute, such as 77 or NaN, and then see whether they leak into the file.
Docs make_docs(const std::vector<Example> &set, int32_t index_base = 0, double norm = 0.0) {
  Docs d;
  d.lists.reserve(set.size());
  for (const auto &e : set) d.lists.push_back(e.list);
  // The data pointers are taken in a second pass, when no list will grow or be replaced any more.
  // Appending to a list after this could move its records and leave features dangling.
  for (std::size_t i = 0; i < set.size(); ++i) {
    Document doc;
    doc.index = index_base + static_cast<int32_t>(i);
    doc.qid = set[i].qid;
    doc.cost = set[i].cost;
    doc.norm_sq = norm;
    doc.features = d.lists[i].data();
    d.docs.push_back(doc);
    d.labels.push_back(set[i].label);
  }
  return d;
}

// The -1 values are ones no successful load produces: a count or highest number that the reader
// leaves unset shows up as -1, not as a plausible 0.
struct Loaded {
  int32_t form = -1;
  Document *docs = nullptr;
  double *labels = nullptr;
  int32_t highest = -1;
  int32_t count = -1;
};

// The form is what the reader returns: 1 when it took the file for binary, 0 when it took it for
// text.
Loaded load(const std::string &path) {
  Loaded l;
  l.form = ORVL_read_documents(path.c_str(), &l.docs, &l.labels, &l.highest, &l.count);
  return l;
}

// This entry point is called without a form being read from it, so 1 is filled in by hand to let
// both loaders share the same checks. A check of form after this call proves nothing about the
// file.
Loaded load_binary(const std::string &path) {
  Loaded l;
  ORVL_read_documents_binary(path.c_str(), &l.docs, &l.labels, &l.highest, &l.count);
  l.form = 1;
  return l;
}

// Pairs of a list up to and including its first terminator.
std::size_t list_length(const FeaturePair *p) {
  // The terminator counts, so a list without pairs has length 1, and {2, 0, 5, 0} has length 2.
  // The list must hold a terminator, as nothing else stops the scan.
  std::size_t n = 1;
  while (p[n - 1].feature != 0) ++n;
  return n;
}

// Only label and list are passed on. The expected training results therefore do not depend on qid
// or cost, whatever a set holds there.
std::vector<tallow_test::TrainingExample> as_training(const std::vector<Example> &set) {
  std::vector<tallow_test::TrainingExample> out;
  for (const Example &e : set) out.push_back({e.label, e.list});
  return out;
}

// The number comes from the pair just before the end of each list, not from its maximum, and does
// not go below 0. A list of features 5, 3, 0 counts as 3; one of 6, -1, 0 counts as 0.
int32_t highest_of(const std::vector<Example> &set) {
  return tallow_test::highest_of(as_training(set));
}

using Expected = tallow_test::TrainingOutcome;

// With walk true the products come from a merge walk over both lists, with false from a plain
// lookup by feature number. The two can differ only where a list is out of order, repeats a number
// or holds a zero inside.
Expected reference_run(const std::vector<Example> &set, int32_t iterations, bool walk = true) {
  return tallow_test::reference_training(as_training(set), iterations, walk);
}

RunResult train(const std::string &examples, const std::string &model, int32_t iterations) {
  return run_program("tallow_fit", {examples, model, std::to_string(iterations)});
}

// Trains on `examples` into `model`: a clean run that prints `report` and
// writes `model_text`.
void expect_training(const std::string &examples, const std::string &model, int32_t iterations,
                     const std::string &report, const std::string &model_text) {
  // The checks are all non-fatal, so one failing run shows its status, messages, report and model
  // together. The model is read only after the program has ended.
  RunResult r = train(examples, model, iterations);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report);
  EXPECT_EQ(read_file(model), model_text);
}

// The worked example: two Documents, the second without pairs.
std::vector<Example> worked_example(float terminator = 0.0f) {
  return {
      {1.0, 0, 1.0, {{1, 0.5f}, {3, 2.0f}, {0, terminator}}},
      {-1.0, 7, 2.5, {{0, terminator}}},
  };
}

// Its 110 bytes, as listed for the format (terminator values zero).
std::string worked_example_bytes() {
  // The rows are the count, the list lengths with terminators included (3 and 1), the labels, the
  // qids, the costs and last the pairs. Numbers are little-endian: 2.5 is the double
  // 0x4004000000000000, so its bytes end in 04 40.
  return kHeader + from_hex(
                       "02 00 00 00"
                       "03 00 00 00 01 00 00 00"
                       "00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 F0 BF"
                       "00 00 00 00 07 00 00 00"
                       "00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 04 40"
                       "01 00 00 00 00 00 00 3F 03 00 00 00 00 00 00 40 00 00 00 00 00 00 00 00"
                       "00 00 00 00 00 00 00 00");
}

// ---- the worked example ----

TEST(BinaryExamples, WorkedExampleIsWrittenByteForByte) {
  TempDir dir;
  const std::string expected = worked_example_bytes();
  ASSERT_EQ(expected.size(), 110u);
  // The pairs start after 26 header bytes, 4 for the count, and for two Documents 8 of lengths, 16
  // of labels, 8 of qids and 16 of costs: 78. The first pair is feature 1 with value 0.5, whose
  // float bits are 3F000000.
  ASSERT_EQ(expected.substr(78, 8), from_hex("01 00 00 00 00 00 00 3F"));
  // Whatever index and norm_sq the written Documents hold.
  Docs d = make_docs(worked_example(), 40, 123.5);
  const std::string path = dir.file("worked.bin");
  ORVL_write_documents(path.c_str(), d.docs.data(), d.labels.data(), 2, 1);
  EXPECT_EQ(read_file(path), expected);
  // The direct writer writes the same.
  const std::string direct = dir.file("direct.bin");
  ORVL_write_documents_binary(direct.c_str(), d.docs.data(), d.labels.data(), 2);
  EXPECT_EQ(read_file(direct), expected);
  // And so does the independent encoder of this file.
  EXPECT_EQ(encode(worked_example()), expected);
}

TEST(BinaryExamples, WorkedExampleReadsBack) {
  TempDir dir;
  // The reader does not look at terminator values: make them a NaN here.
  std::string bytes = worked_example_bytes();
  const std::string nan_bits = from_hex("01 00 C0 7F");
  // The first list starts at 78 with three records of 8 bytes, so its terminator is at 94 and the
  // value of that at 98. The second list is a lone terminator at 102, with its value at 106.
  bytes.replace(98, 4, nan_bits);
  bytes.replace(106, 4, nan_bits);
  const std::string path = dir.file("worked.bin");
  write_file(path, bytes);
  EXPECT_EQ(ORVL_documents_isbinary(path.c_str()), 1);

  // The same file goes first through the entry point that detects the form, then through the
  // binary reader itself, and both must give the same records.
  for (int via_entry = 1; via_entry >= 0; --via_entry) {
    SCOPED_TRACE(via_entry ? "ORVL_read_documents" : "ORVL_read_documents_binary");
    Loaded l = via_entry ? load(path) : load_binary(path);
    EXPECT_EQ(l.form, 1);
    ASSERT_EQ(l.count, 2);
    EXPECT_EQ(l.highest, 3);
    EXPECT_EQ(l.docs[0].index, 0);
    EXPECT_EQ(l.docs[1].index, 1);
    // The norm is the sum of squares of the values: 0.5 * 0.5 + 2 * 2 = 4.25. It is not in the
    // file, so the reader must have computed it, and the NaN in the terminator must not have
    // entered the sum.
    EXPECT_EQ(bits(l.docs[0].norm_sq), bits(4.25));
    EXPECT_EQ(bits(l.docs[1].norm_sq), bits(0.0));
    EXPECT_EQ(bits(l.labels[0]), bits(1.0));
    EXPECT_EQ(bits(l.labels[1]), bits(-1.0));
    EXPECT_EQ(l.docs[0].qid, 0);
    EXPECT_EQ(l.docs[1].qid, 7);
    EXPECT_EQ(bits(l.docs[0].cost), bits(1.0));
    EXPECT_EQ(bits(l.docs[1].cost), bits(2.5));
    const FeaturePair *a = l.docs[0].features;
    EXPECT_EQ(a[0].feature, 1);
    EXPECT_EQ(bits(a[0].value), bits(0.5f));
    EXPECT_EQ(a[1].feature, 3);
    EXPECT_EQ(bits(a[1].value), bits(2.0f));
    EXPECT_EQ(a[2].feature, 0);
    EXPECT_EQ(l.docs[1].features[0].feature, 0);
  }
}

// ---- small sets ----

TEST(BinaryExamples, EmptySetIsThirtyBytesAndReadsBack) {
  TempDir dir;
  const std::string path = dir.file("empty.bin");
  // A real Document and label are passed even though the count is 0, so the writer gets valid
  // pointers that it has no need to read.
  Document none{};
  double no_label = 0.0;
  ORVL_write_documents(path.c_str(), &none, &no_label, 0, 1);
  EXPECT_EQ(read_file(path), kHeader + i32(0));
  EXPECT_EQ(read_file(path).size(), 30u);
  Loaded l = load(path);
  EXPECT_EQ(l.form, 1);
  EXPECT_EQ(l.count, 0);
  // An empty set reports 0 as its highest feature number, which differs from the -1 that Loaded
  // starts with, so the reader must have set it.
  EXPECT_EQ(l.highest, 0);
}

TEST(BinaryExamples, DocumentsWithoutPairs) {
  TempDir dir;
  const std::vector<Example> set = {
      {1.0, 1, 1.0, {{0, 0.0f}}}, {-1.0, 2, 0.5, {{0, 0.0f}}}, {0.25, 0, 3.0, {{0, 0.0f}}}};
  Docs d = make_docs(set);
  const std::string path = dir.file("nopairs.bin");
  ORVL_write_documents(path.c_str(), d.docs.data(), d.labels.data(), 3, 1);
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes, encode(set));
  // Each Document takes 24 bytes apart from its records: 4 for the length, 8 for the label, 4 for
  // the qid and 8 for the cost. With one 8-byte terminator each, three Documents make 30 + 72 + 24
  // = 126 bytes.
  EXPECT_EQ(bytes.size(), 30u + 24u * 3 + 8u * 3);
  EXPECT_EQ(bytes.substr(30, 12), i32(1) + i32(1) + i32(1));
  Loaded l = load(path);
  ASSERT_EQ(l.count, 3);
  EXPECT_EQ(l.highest, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(l.docs[i].index, i);
    EXPECT_EQ(bits(l.docs[i].norm_sq), bits(0.0));
    EXPECT_EQ(l.docs[i].features[0].feature, 0);
    EXPECT_EQ(l.docs[i].qid, set[static_cast<std::size_t>(i)].qid);
    EXPECT_EQ(bits(l.labels[i]), bits(set[static_cast<std::size_t>(i)].label));
  }
}

TEST(BinaryExamples, IndexAndNormAreNotStoredButRebuilt) {
  TempDir dir;
  // 1 + 3 * 2^-54 is exact in extended precision and rounds to 1 + 2^-52;
  // summed in double precision it would stay 1.
  const float tiny = std::ldexp(1.0f, -27);
  const std::vector<Example> set = {
      {1.0, 0, 1.0, {{1, 1.0f}, {2, tiny}, {3, tiny}, {4, tiny}, {0, 0.0f}}},
      {-1.0, 0, 1.0, {{2, 3.0f}, {5, 4.0f}, {0, 0.0f}}},
  };
  // The two sets differ only in the index and norm_sq their Documents hold. Equal files then show
  // that neither field reaches the output, and a NaN norm would spoil the read-back if it were
  // carried along.
  Docs garbage = make_docs(set, 77, std::numeric_limits<double>::quiet_NaN());
  Docs clean = make_docs(set, 0, 0.0);
  const std::string a = dir.file("a.bin"), b = dir.file("b.bin");
  ORVL_write_documents(a.c_str(), garbage.docs.data(), garbage.labels.data(), 2, 1);
  ORVL_write_documents(b.c_str(), clean.docs.data(), clean.labels.data(), 2, 1);
  EXPECT_EQ(read_file(a), read_file(b));
  Loaded l = load(a);
  ASSERT_EQ(l.count, 2);
  EXPECT_EQ(l.docs[0].index, 0);
  EXPECT_EQ(l.docs[1].index, 1);
  EXPECT_EQ(bits(l.docs[0].norm_sq), bits(1.0 + std::ldexp(1.0, -52)));
  EXPECT_EQ(bits(l.docs[1].norm_sq), bits(25.0));
}

TEST(BinaryExamples, WriterWritesListsAsHeldUpToTheirFirstTerminator) {
  TempDir dir;
  const float odd = f32_from_bits(0x7FC01234u);  // a NaN with a payload
  // The records after the inner zero are there to be left out: the writer has no length to go by,
  // only the first terminator. The value 1.5 in that terminator must still be stored, as must the
  // NaN payload in the second list.
  const std::vector<FeaturePair> first = {{2, 1.0f}, {0, 1.5f}, {5, 9.0f}, {0, 0.0f}};
  const std::vector<FeaturePair> second = {{0, odd}};
  std::vector<Example> set = {{1.0, 0, 1.0, first}, {-1.0, 0, 1.0, second}};
  Docs d = make_docs(set);
  const std::string path = dir.file("held.bin");
  ORVL_write_documents(path.c_str(), d.docs.data(), d.labels.data(), 2, 1);
  // The first list ends at its first terminator; terminator values as held.
  std::vector<Example> stored = {{1.0, 0, 1.0, {{2, 1.0f}, {0, 1.5f}}}, {-1.0, 0, 1.0, second}};
  EXPECT_EQ(read_file(path), encode(stored));
}

TEST(BinaryExamples, ModeOneWritesBinaryEveryOtherModeText) {
  TempDir dir;
  Docs d = make_docs(worked_example());
  const std::string text = dir.file("reference.txt");
  ORVL_write_documents_ascii(text.c_str(), d.docs.data(), d.labels.data(), 2);
  const std::string text_bytes = read_file(text);
  ASSERT_FALSE(text_bytes.empty());
  struct Case {
    int32_t mode;
    bool binary;
  };
  // Each value rules out a shortcut in the test for binary: 2 and -1 rule out "anything but zero",
  // and 257 rules out looking at the low byte alone, as 257 & 255 is 1.
  for (const Case c :
       {Case{1, true}, Case{0, false}, Case{2, false}, Case{-1, false}, Case{257, false}}) {
    SCOPED_TRACE(c.mode);
    const std::string path = dir.file("mode" + std::to_string(c.mode));
    ORVL_write_documents(path.c_str(), d.docs.data(), d.labels.data(), 2, c.mode);
    EXPECT_EQ(read_file(path), c.binary ? worked_example_bytes() : text_bytes);
  }
}

// ---- round trips with the text form ----

void expect_same_records(const Loaded &a, const Loaded &b) {
  // A fatal check leaves only this function, not the test that called it. It is needed here
  // because the loop indexes both sets by the count of the first.
  ASSERT_EQ(a.count, b.count);
  EXPECT_EQ(a.highest, b.highest);
  for (int32_t i = 0; i < a.count; ++i) {
    SCOPED_TRACE("document " + std::to_string(i));
    // Only the second set is checked for its index, which must be the position in the file.
    EXPECT_EQ(b.docs[i].index, i);
    EXPECT_EQ(a.docs[i].qid, b.docs[i].qid);
    EXPECT_EQ(bits(a.docs[i].cost), bits(b.docs[i].cost));
    EXPECT_EQ(bits(a.labels[i]), bits(b.labels[i]));
    EXPECT_EQ(bits(a.docs[i].norm_sq), bits(b.docs[i].norm_sq));
    const std::size_t n = list_length(a.docs[i].features);
    ASSERT_EQ(n, list_length(b.docs[i].features));
    // The loop stops before the terminator, whose value is no part of the data and may differ
    // between the two sets.
    for (std::size_t k = 0; k + 1 < n; ++k) {
      EXPECT_EQ(a.docs[i].features[k].feature, b.docs[i].features[k].feature);
      EXPECT_EQ(bits(a.docs[i].features[k].value), bits(b.docs[i].features[k].value));
    }
  }
}

TEST(BinaryExamples, TextToBinaryToTextKeepsEveryValue) {
  TempDir dir;
  // The fixture is read as text first, and its records then serve as the truth for the binary
  // file. The count and highest number are pinned so that a changed fixture is noticed here and
  // not in some later comparison.
  const std::string fixture = std::string(TALLOW_FIXTURES) + "/binary/mixed.txt";
  Loaded text = load(fixture);
  ASSERT_EQ(text.form, 0);
  ASSERT_EQ(text.count, 9);
  ASSERT_EQ(text.highest, 99999999);

  const std::string bin = dir.file("mixed.bin");
  ORVL_write_documents(bin.c_str(), text.docs, text.labels, text.count, 1);
  const std::string bytes = read_file(bin);

  // The layout, field by field, against the records it was written from.
  const std::size_t n = static_cast<std::size_t>(text.count);
  std::size_t total_pairs = 0;
  // The expected bytes are put together column by column: first all lengths, then all labels, qids
  // and costs, and then the lists one after another. Building them Document by Document would give
  // the same size but another order.
  std::string expected = kHeader + i32(text.count);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t len = list_length(text.docs[i].features);
    total_pairs += len;
    expected += i32(static_cast<int32_t>(len));
  }
  for (std::size_t i = 0; i < n; ++i) expected += f64(text.labels[i]);
  for (std::size_t i = 0; i < n; ++i) expected += i32(text.docs[i].qid);
  for (std::size_t i = 0; i < n; ++i) expected += f64(text.docs[i].cost);
  for (std::size_t i = 0; i < n; ++i) {
    const FeaturePair *p = text.docs[i].features;
    const std::size_t len = list_length(p);
    for (std::size_t k = 0; k + 1 < len; ++k) expected += i32(p[k].feature) + f32(p[k].value);
    // Records the library creates carry a zero in their terminator value.
    expected += i32(0) + f32(0.0f);
  }
  // total_pairs includes the terminators, so the formula needs no separate term for them. The size
  // is checked before the content because a wrong length is the easier failure to read.
  EXPECT_EQ(bytes.size(), 30 + 24 * n + 8 * total_pairs);
  EXPECT_EQ(bytes, expected);

  Loaded back = load(bin);
  EXPECT_EQ(back.form, 1);
  expect_same_records(text, back);

  // Both sets written as text give the same bytes; written again as binary,
  // the binary set gives the same file.
  const std::string t1 = dir.file("t1.txt"), t2 = dir.file("t2.txt"), bin2 = dir.file("again.bin");
  ORVL_write_documents(t1.c_str(), text.docs, text.labels, text.count, 0);
  ORVL_write_documents(t2.c_str(), back.docs, back.labels, back.count, 0);
  EXPECT_EQ(read_file(t1), read_file(t2));
  // Going from binary to binary must change nothing, so the reader may neither sort nor merge
  // records on the way.
  ORVL_write_documents(bin2.c_str(), back.docs, back.labels, back.count, 1);
  EXPECT_EQ(read_file(bin2), bytes);
}

// ---- lists that are not sorted, below 1 or above the text limit ----

TEST(BinaryExamples, UnusualListsAreTakenAsTheyStand) {
  struct Case {
    const char *name;
    std::vector<FeaturePair> list;
    int32_t highest;  // of a set that holds only this list
  };
  const std::vector<Case> cases = {
      {"decreasing", {{5, 1.0f}, {3, 2.0f}, {0, 0.0f}}, 3},
      {"below one", {{-7, 1.5f}, {0, 0.0f}}, 0},
      {"most negative", {{INT32_MIN, 2.0f}, {0, 0.0f}}, 0},
      {"above the text limit", {{100000000, 0.5f}, {0, 0.0f}}, 100000000},
      {"largest int32", {{INT32_MAX, 1.0f}, {0, 0.0f}}, INT32_MAX},
      {"large first, small last", {{2000000000, 1.0f}, {2, 4.0f}, {0, 0.0f}}, 2},
      {"repeated", {{4, 1.0f}, {4, 2.0f}, {0, 0.0f}}, 4},
      {"zero inside", {{9, 1.0f}, {0, 2.0f}, {4, 3.0f}, {0, 0.0f}}, 4},
      {"negative last", {{6, 1.0f}, {-1, 1.0f}, {0, 0.0f}}, 0},
  };
  TempDir dir;
  std::vector<Example> all;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Example> set = {{1.0, 0, 1.0, c.list}};
    all.push_back(set[0]);
    const std::string path = dir.file("one.bin");
    // The encoder stores the whole list, with what follows an inner zero. The library's writer
    // would stop at that zero, so the file of the "zero inside" case can only be built this way.
    write_file(path, encode(set));
    Loaded l = load(path);
    EXPECT_EQ(l.form, 1);
    ASSERT_EQ(l.count, 1);
    EXPECT_EQ(l.highest, c.highest);
    // The number written in the table is also held against the helper that the trainer tests rely
    // on, so an error in either one is seen.
    EXPECT_EQ(l.highest, highest_of(set));
    // The list comes back as stored, every record of it.
    for (std::size_t k = 0; k < c.list.size(); ++k) {
      EXPECT_EQ(l.docs[0].features[k].feature, c.list[k].feature) << "record " << k;
      EXPECT_EQ(bits(l.docs[0].features[k].value), bits(c.list[k].value)) << "record " << k;
    }
    // The expected norm is the library's own sparse product of the list with itself, not a sum
    // done here. For lists out of order the norm is defined by what that product does with them.
    EXPECT_EQ(bits(l.docs[0].norm_sq),
              bits(static_cast<double>(sprod_ssIO(c.list.data(), c.list.data()))));
  }
  const std::string path = dir.file("all.bin");
  write_file(path, encode(all));
  Loaded l = load(path);
  ASSERT_EQ(l.count, static_cast<int32_t>(cases.size()));
  // Over several lists the largest of the per-list numbers counts. Here it comes from the "largest
  // int32" list, although other lists stand after it.
  EXPECT_EQ(l.highest, INT32_MAX);
}

// A set of lists of every odd kind for the trainer, with at least four plain
// lists in a row in places, and terminators that hold NaN and infinities.
std::vector<Example> odd_set() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  return {
      {1.0, 0, 1.0, {{1, 0.5f}, {3, -1.25f}, {7, 2.0f}, {0, nan}}},
      {-1.0, 0, 1.0, {{5, 1.5f}, {2, 0.75f}, {6, -0.5f}, {0, inf}}},
      {1.0, 0, 1.0, {{-3, 4.0f}, {2, 1.0f}, {4, 0.25f}, {0, 0.0f}}},
      {-1.0, 0, 1.0, {{100000000, 3.0f}, {3, 1.0f}, {0, -inf}}},
      {1.0, 0, 1.0, {{2, 1.0f}, {2, 5.0f}, {8, -2.0f}, {0, 0.0f}}},
      {-1.0, 0, 1.0, {{9, 1.0f}, {1, 2.0f}, {0, 0.0f}}},
      {1.0, 0, 1.0, {{3, 1.0f}, {0, 7.0f}, {5, 2.0f}, {0, 0.0f}}},
      {1.0, 0, 1.0, {{1, 1.0f}, {2, -1.0f}, {0, 0.0f}}},
      {-1.0, 0, 1.0, {{4, 0.5f}, {8, 1.0f}, {0, 0.0f}}},
      {1.0, 0, 1.0, {{2, 2.0f}, {3, 0.125f}, {6, -1.0f}, {0, 0.0f}}},
      {-1.0, 0, 1.0, {{7, 1.0f}, {0, 0.0f}}},
      {-1.0, 0, 1.0, {{0, nan}}},
      {1.0, 0, 1.0, {{1, -0.75f}, {4, 1.0f}, {0, 0.0f}}},
      {-1.0, 0, 1.0, {{2, 0.5f}, {0, 0.0f}}},
      {1.0, 0, 1.0, {{3, 1.5f}, {5, -0.25f}, {0, nan}}},
      {-1.0, 0, 1.0, {{6, 2.0f}, {7, 0.5f}, {0, 0.0f}}},
      {0.0, 0, 1.0, {{1, 1.0f}, {0, 0.0f}}},
      {0.5, 0, 1.0, {{-1, 2.0f}, {0, 0.0f}}},
      {-1.0, 0, 1.0, {{8, 1e-3f}, {8, 2.0f}, {1, 1.0f}, {0, 0.0f}}},
      {1.0, 0, 1.0, {{4, 1.0f}, {4, 1.0f}, {0, 0.0f}}},
  };
}

TEST(BinaryExamples, TrainerGivesTheMergeWalkResultForUnusualLists) {
  TempDir dir;
  const std::vector<Example> set = odd_set();
  ASSERT_EQ(highest_of(set), 8);
  const std::string path = dir.file("odd.bin");
  write_file(path, encode(set));
  // The same lists with every terminator value zero train the same.
  std::vector<Example> zeroed = set;
  // Each list in the set ends with its terminator, so back() is that record and no pair is
  // changed.
  for (auto &e : zeroed) e.list.back().value = 0.0f;
  const std::string zero_path = dir.file("zeroed.bin");
  write_file(zero_path, encode(zeroed));

  // This guards the test itself. If merge walk and plain lookup gave the same model for each
  // iteration count, a trainer with the wrong kind of product would pass unnoticed. One count at
  // which they differ is enough.
  bool walk_matters = false;
  for (int32_t iterations : {1, 2, 5, 17}) {
    walk_matters |=
        reference_run(set, iterations).model != reference_run(set, iterations, false).model;
  }
  ASSERT_TRUE(walk_matters) << "the set does not tell the merge walk from a plain lookup";

  for (int32_t iterations : {0, 1, 2, 5, 17}) {
    SCOPED_TRACE("iterations " + std::to_string(iterations));
    const Expected expected = reference_run(set, iterations);
    // Both files are held to the same report and the same model. A NaN or infinity from a
    // terminator that entered any product would show up as a difference for the first file only.
    for (const std::string &input : {path, zero_path}) {
      SCOPED_TRACE(input);
      expect_training(input, dir.file("odd.mod"), iterations, expected.report, expected.model);
    }
  }
}

TEST(BinaryExamples, TrainerOnSetsWhoseWeightListIsShortOrEmpty) {
  // Sets whose highest feature number (taken from position count - 2) leaves
  // most or all of their features beyond the weight list, or below it.
  struct Case {
    const char *name;
    std::vector<Example> set;
    int32_t highest;
  };
  const std::vector<Case> cases = {
      {"features below 1 only",
       {{1.0, 0, 1.0, {{-3, 1.0f}, {0, 0.0f}}},
        {-1.0, 0, 1.0, {{-1, 2.0f}, {-7, 0.5f}, {0, 0.0f}}}},
       0},
      {"large features before a small last one",
       {{1.0, 0, 1.0, {{50, 3.0f}, {1, 1.0f}, {0, 0.0f}}},
        {-1.0, 0, 1.0, {{99999999, 1.0f}, {2, 2.0f}, {0, 0.0f}}},
        {1.0, 0, 1.0, {{2, -1.0f}, {1, 4.0f}, {0, 0.0f}}},
        {-1.0, 0, 1.0, {{1, 0.5f}, {2, 0.5f}, {0, 0.0f}}}},
       2},
      {"no pairs at all", {{1.0, 0, 1.0, {{0, 0.0f}}}, {-1.0, 0, 1.0, {{0, 1.0f}}}}, 0},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The table value pins what each case is about: in the second, the last pairs are features 1
    // and 2, so the highest is 2 and features 50 and 99999999 fall outside the weights.
    ASSERT_EQ(highest_of(c.set), c.highest);
    const std::string path = dir.file("short.bin");
    write_file(path, encode(c.set));
    for (int32_t iterations : {1, 3}) {
      SCOPED_TRACE("iterations " + std::to_string(iterations));
      const Expected expected = reference_run(c.set, iterations);
      expect_training(path, dir.file("short.mod"), iterations, expected.report, expected.model);
    }
  }
}

// Many examples, most of them plain, the others with lists of every odd
// kind, labels of +1, -1 and other values, terminators with any bits.
std::vector<Example> many_examples(int32_t n, uint64_t seed) {
  uint64_t state = seed;
  auto next = [&] {
    // This is a linear congruential generator modulo 2^64. Its low bits repeat after short
    // periods, so the value is taken from the upper 31 bits.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  std::vector<Example> set;
  for (int32_t i = 0; i < n; ++i) {
    Example e;
    // Seven kinds of ten give plain lists. Of eight label kinds, three give +1, three give -1, and
    // one each gives 0.3 and -1.7.
    const uint32_t kind = next() % 10;
    const uint32_t label_kind = next() % 8;
    e.label = label_kind < 3 ? 1.0 : label_kind < 6 ? -1.0 : label_kind == 6 ? 0.3 : -1.7;
    e.qid = static_cast<int32_t>(next() % 3);
    e.cost = 1.0;
    const uint32_t k = next() % 12;
    int32_t f = 0;
    for (uint32_t j = 0; j < k; ++j) {
      // The values run from -2 to 2 in steps of 1/16, which a float holds exactly.
      const float v = static_cast<float>(static_cast<int32_t>(next() % 65) - 32) / 16.0f;
      if (kind < 7) {
        f += 1 + static_cast<int32_t>(next() % 200);  // plain: increasing
      } else {
        f = static_cast<int32_t>(next() % 2400) - 5;  // any order, below 1 too
        // A zero would end the list early, so it is turned into another number below 1.
        if (f == 0) f = -1;
      }
      e.list.push_back({f, v});
    }
    e.list.push_back({0, f32_from_bits(next())});
    set.push_back(e);
  }
  // The highest feature number sits near the end, behind a larger one.
  set[static_cast<std::size_t>(n - 3)].list = {{5000, 1.0f}, {2999, 0.5f}, {0, 0.0f}};
  return set;
}

TEST(BinaryExamples, ManyExamplesReadBackAndTrainAsTheWalkSays) {
  TempDir dir;
  const std::vector<Example> set = many_examples(10000, 99);
  ASSERT_EQ(highest_of(set), 2999);
  const std::string path = dir.file("many.bin");
  write_file(path, encode(set));
  Loaded l = load(path);
  EXPECT_EQ(l.form, 1);
  ASSERT_EQ(l.count, 10000);
  EXPECT_EQ(l.highest, 2999);
  for (std::size_t i = 0; i < set.size(); ++i) {
    const Document &d = l.docs[i];
    // Fatal checks are used in this loop because one misplaced block would otherwise print a
    // failure for each of the 10000 Documents and their records.
    ASSERT_EQ(d.index, static_cast<int32_t>(i));
    ASSERT_EQ(bits(l.labels[i]), bits(set[i].label)) << i;
    ASSERT_EQ(d.qid, set[i].qid) << i;
    ASSERT_EQ(bits(d.norm_sq),
              bits(static_cast<double>(sprod_ssIO(set[i].list.data(), set[i].list.data()))))
        << i;
    // The loop covers the terminator too, so its arbitrary value bits must come back unchanged,
    // even where they form a NaN.
    for (std::size_t k = 0; k < set[i].list.size(); ++k) {
      ASSERT_EQ(d.features[k].feature, set[i].list[k].feature) << i << " record " << k;
      ASSERT_EQ(bits(d.features[k].value), bits(set[i].list[k].value)) << i << " record " << k;
    }
  }
  for (int32_t iterations : {0, 2}) {
    SCOPED_TRACE("iterations " + std::to_string(iterations));
    const Expected expected = reference_run(set, iterations);
    expect_training(path, dir.file("many.mod"), iterations, expected.report, expected.model);
  }
}

// The model text of a set whose feature numbers 1 and up were multiplied by
// `stretch`: the same text with those numbers multiplied.
std::string stretched_model(const std::string &model, int32_t stretch) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < model.size();) {
    const std::size_t end = model.find('\n', at);
    lines.push_back(model.substr(at, end - at));
    at = end + 1;
  }
  auto times = [stretch](const std::string &number) {
    // The product is formed as a long long, so it cannot overflow for feature numbers in the int32
    // range.
    return std::to_string(std::stoll(number) * stretch);
  };
  std::string &highest = lines.at(7);  // "H # highest feature index "
  highest = times(highest.substr(0, highest.find(' '))) + highest.substr(highest.find(' '));
  std::string weights = "1 ";
  const std::string &line = lines.back();
  // The scan starts at 2 to skip the leading "1 ", which is no feature number. Each step copies
  // from the colon through the blank after the weight.
  for (std::size_t at = 2; at < line.size();) {
    const std::size_t colon = line.find(':', at), blank = line.find(' ', colon);
    weights += times(line.substr(at, colon - at)) + line.substr(colon, blank + 1 - colon);
    at = blank + 1;
  }
  lines.back() = weights;
  std::string out;
  for (const std::string &l : lines) out += l + "\n";
  return out;
}

TEST(BinaryExamples, FeatureNumbersFarApartTrainAsTheyDoClose) {
  // Multiplying every feature number of 1 and up keeps their order, so the
  // walk matches the very same pairs: only the numbers in the model change.
  // Spread over twelve million numbers, few of which occur, the weights are
  // kept in a different layout while training than for the set as it is.
  constexpr int32_t kStretch = 4001;
  const std::vector<Example> set = many_examples(3000, 5);
  std::vector<Example> stretched = set;
  for (auto &e : stretched) {
    // Zeros stay zeros and so still end their lists, and numbers below 1 stay below 1. The largest
    // product, 5000 * 4001 = 20005000, fits an int32 and remains above the new highest number,
    // 2999 * 4001 = 11998999.
    for (auto &p : e.list) p.feature = p.feature >= 1 ? p.feature * kStretch : p.feature;
  }
  ASSERT_EQ(highest_of(stretched), highest_of(set) * kStretch);
  TempDir dir;
  const std::string path = dir.file("stretched.bin");
  write_file(path, encode(stretched));
  for (int32_t iterations : {1, 4}) {
    SCOPED_TRACE("iterations " + std::to_string(iterations));
    // The expected run uses the set before stretching. The report is compared as it is, so it must
    // not depend on the feature numbers; only the model text is converted.
    const Expected expected = reference_run(set, iterations);
    expect_training(path, dir.file("stretched.mod"), iterations, expected.report,
                    stretched_model(expected.model, kStretch));
  }
}

TEST(BinaryExamples, LargeFileReadsBackExactly) {
  // More than 64 MB of feature lists, as one block.
  TempDir dir;
  std::vector<Example> set(3);
  for (std::size_t i = 0; i < set.size(); ++i) {
    set[i].label = i == 1 ? -1.0 : 1.0;
    set[i].qid = static_cast<int32_t>(i);
    set[i].cost = 1.0 + static_cast<double>(i);
    for (int32_t f = 1; f <= 3000000; ++f) {
      set[i].list.push_back(
          {f, f32_from_bits(static_cast<uint32_t>(f) * 2654435761u & 0x3FFFFFFFu)});
    }
    set[i].list.push_back({0, 0.0f});
  }
  const std::string path = dir.file("large.bin");
  const std::string bytes = encode(set);
  // Three lists of 3000001 records at 8 bytes make 72000024 bytes, above the limit of 67108864.
  ASSERT_GT(bytes.size(), 64u << 20);
  write_file(path, bytes);
  Loaded l = load(path);
  ASSERT_EQ(l.count, 3);
  EXPECT_EQ(l.highest, 3000000);
  for (std::size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(l.docs[i].qid, set[i].qid);
    EXPECT_EQ(bits(l.docs[i].cost), bits(set[i].cost));
    EXPECT_EQ(bits(l.docs[i].norm_sq),
              bits(static_cast<double>(sprod_ssIO(set[i].list.data(), set[i].list.data()))));
    std::size_t differing = 0;
    for (std::size_t k = 0; k < set[i].list.size(); ++k) {
      // Differences are counted and checked once per Document, which avoids some nine million
      // separate checks and as many messages if a block is shifted.
      differing += l.docs[i].features[k].feature != set[i].list[k].feature ||
                   bits(l.docs[i].features[k].value) != bits(set[i].list[k].value);
    }
    EXPECT_EQ(differing, 0u) << "document " << i;
  }
}

TEST(BinaryExamples, ReferencePerceptronAgreesOnPlainSets) {
  // The reference itself, on plain lists, against the trainer on text.
  TempDir dir;
  const std::string fixture = std::string(TALLOW_FIXTURES) + "/binary/train.txt";
  Loaded text = load(fixture);
  ASSERT_EQ(text.form, 0);
  std::vector<Example> set;
  for (int32_t i = 0; i < text.count; ++i) {
    const FeaturePair *p = text.docs[i].features;
    // The copied range includes the terminator, which the reference needs to find the end of a
    // list.
    set.push_back({text.labels[i], text.docs[i].qid, text.docs[i].cost,
                   std::vector<FeaturePair>(p, p + list_length(p))});
  }
  for (int32_t iterations : {1, 4}) {
    const Expected expected = reference_run(set, iterations);
    expect_training(fixture, dir.file("plain.mod"), iterations, expected.report, expected.model);
  }
}

// ---- the trainer on binary files, from files and pipes ----

struct Outcome {
  int status;
  std::string out, err, model;
};

Outcome train_outcome(const std::string &input, const std::string &model, int32_t iterations) {
  RunResult r = train(input, model, iterations);
  return {r.status, r.out, r.err, read_file(model)};
}

// The command must write its model to the path given here. Nothing ties the two together, so
// callers pass the same name twice.
Outcome train_from_shell(const std::string &command, const std::string &model) {
  RunResult r = run_shell(command);
  return {r.status, r.out, r.err, read_file(model)};
}

void expect_same(const Outcome &a, const Outcome &b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
  EXPECT_EQ(a.model, b.model);
}

// A larger set whose values the text form writes exactly (multiples of 1/8).
void write_generated_text(const std::string &path, int32_t n) {
  std::vector<std::vector<FeaturePair>> lists(static_cast<std::size_t>(n));
  std::vector<Document> docs(static_cast<std::size_t>(n));
  std::vector<double> labels(static_cast<std::size_t>(n));
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  // The inner vectors exist from the start, and the pointer to a list is taken only after its
  // terminator is in, so the Documents stay valid until the file is written. Lists have 0 to 199
  // pairs with rising feature numbers of at most 199 * 9 = 1791.
  for (int32_t i = 0; i < n; ++i) {
    auto &list = lists[static_cast<std::size_t>(i)];
    int32_t f = 0;
    const uint32_t k = next() % 200;
    for (uint32_t j = 0; j < k; ++j) {
      f += 1 + static_cast<int32_t>(next() % 9);
      list.push_back({f, static_cast<float>(static_cast<int32_t>(next() % 33) - 16) / 8.0f});
    }
    list.push_back({0, 0.0f});
    docs[static_cast<std::size_t>(i)] = {0, static_cast<int32_t>(next() % 5), 1.0, 0.0,
                                         list.data()};
    labels[static_cast<std::size_t>(i)] = (next() & 1) ? 1.0 : -1.0;
  }
  ORVL_write_documents(path.c_str(), docs.data(), labels.data(), n, 0);
}

TEST(BinaryExamples, TrainerPrintsAndWritesTheSameForBinaryAsForText) {
  TempDir dir;
  const std::string generated = dir.file("generated.txt");
  write_generated_text(generated, 5000);  // enough examples to be finished in ranges
  const std::string empty = dir.file("empty.txt");
  write_file(empty, "");
  for (const std::string &text_path :
       {std::string(TALLOW_FIXTURES) + "/binary/train.txt", generated, empty}) {
    SCOPED_TRACE(text_path);
    Loaded text = load(text_path);
    ASSERT_EQ(text.form, 0);
    const std::string bin = dir.file("from_text.bin");
    // The binary file is written from the records that were read from the text, so both runs start
    // from the same values even if the text rounds them.
    ORVL_write_documents(bin.c_str(), text.docs, text.labels, text.count, 1);
    for (int32_t iterations : {0, 1, 3, 10}) {
      SCOPED_TRACE("iterations " + std::to_string(iterations));
      const Outcome from_text = train_outcome(text_path, dir.file("text.mod"), iterations);
      const Outcome from_binary = train_outcome(bin, dir.file("binary.mod"), iterations);
      EXPECT_EQ(from_text.status, 0);
      EXPECT_EQ(from_text.err, "");
      // A missing or empty model on both sides would compare as equal, so the text run must first
      // be seen to have written something.
      EXPECT_NE(from_text.model, "");
      // With a start position of 0, rfind can match only at the very beginning, so this checks
      // that the report opens with the count.
      EXPECT_EQ(from_text.out.rfind(std::to_string(text.count) + " Documents in train set.\n", 0),
                0u);
      expect_same(from_text, from_binary);
    }
  }
}

TEST(BinaryExamples, PipeGivesTheSameAsTheFile) {
  TempDir dir;
  const std::string generated = dir.file("generated.txt");
  write_generated_text(generated, 12000);  // a few MB of pairs
  Loaded big = load(generated);
  ASSERT_EQ(big.form, 0);
  const std::string big_bin = dir.file("big.bin");
  ORVL_write_documents(big_bin.c_str(), big.docs, big.labels, big.count, 1);
  // The size matters: a pipe holds far less than this at a time, so the trainer must go on reading
  // after it has received only part of a block.
  ASSERT_GT(read_file(big_bin).size(), 4u << 20);

  const std::string odd_bin = dir.file("odd.bin");
  write_file(odd_bin, encode(odd_set()));
  const std::string worked_bin = dir.file("worked.bin");
  write_file(worked_bin, worked_example_bytes());
  const std::string empty_bin = dir.file("empty.bin");
  write_file(empty_bin, kHeader + i32(0));

  // A text file too: the form is decided from bytes that are then read on.
  const std::string text = std::string(TALLOW_FIXTURES) + "/binary/train.txt";
  for (const std::string &bin : {worked_bin, odd_bin, big_bin, empty_bin, text, generated}) {
    SCOPED_TRACE(bin);
    const Outcome from_file = train_outcome(bin, dir.file("file.mod"), 3);
    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_file.err, "");
    const std::string fit = shell_quoted(tallow_test::program_path("tallow_fit"));
    const std::string substituted = dir.file("substituted.mod");
    // The <( ) form needs a shell such as bash; plain POSIX sh does not have it. The trainer is
    // then given a path that is a pipe, which it cannot rewind or ask for a size.
    expect_same(from_file, train_from_shell(fit + " <(cat " + shell_quoted(bin) + ") " +
                                                shell_quoted(substituted) + " 3",
                                            substituted));
    const std::string piped = dir.file("piped.mod");
    // The status of a pipeline is that of its last command, so the comparison sees the trainer's
    // status and not that of cat. The 3 iterations must match those of the run on the file.
    expect_same(from_file, train_from_shell("cat " + shell_quoted(bin) + " | " + fit +
                                                " /dev/stdin " + shell_quoted(piped) + " 3",
                                            piped));
  }
}

// ---- writers that cannot write ----

// A pattern for standard error that begins with "<path>: ".
std::string starts_with_path(const std::string &path) {
  std::string out = "^";
  for (char c : path) {
    if (std::strchr(".[]{}()\\*+?|^$", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  out += ": ";
  return out;
}

TEST(BinaryExamplesDeathTest, WriterReportsAFullDeviceAndAMissingDirectory) {
  TempDir dir;
  Docs d = make_docs(worked_example());
  // The three paths fail at different points. /dev/full can be opened but refuses the data, so
  // with buffered output the error may appear only at the flush or close. The missing directory
  // and the directory itself already fail on opening.
  for (const std::string &path :
       {std::string("/dev/full"), dir.file("missing/worked.bin"), dir.path()}) {
    SCOPED_TRACE(path);
    // The writer ends the process on failure, so each call runs in a child process, and the test
    // checks exit code 1 and the message there.
    EXPECT_EXIT(ORVL_write_documents(path.c_str(), d.docs.data(), d.labels.data(), 2, 1),
                ::testing::ExitedWithCode(1), starts_with_path(path));
    EXPECT_EXIT(ORVL_write_documents_binary(path.c_str(), d.docs.data(), d.labels.data(), 2),
                ::testing::ExitedWithCode(1), starts_with_path(path));
  }
  // A larger set, so that the failure also meets writes beyond any buffer.
  std::vector<FeaturePair> long_list;
  // With its terminator the list takes 300001 * 8 = 2400008 bytes, while the worked example has
  // only 110 and may fit a buffer whole.
  for (int32_t f = 1; f <= 300000; ++f) long_list.push_back({f, 1.0f});
  long_list.push_back({0, 0.0f});
  Docs big = make_docs({{1.0, 0, 1.0, long_list}});
  EXPECT_EXIT(ORVL_write_documents("/dev/full", big.docs.data(), big.labels.data(), 1, 1),
              ::testing::ExitedWithCode(1), "^/dev/full: ");
}

}  // namespace
