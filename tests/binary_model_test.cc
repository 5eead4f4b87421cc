// The binary model file: its exact bytes, reading it back field by field and
// bit for bit, bodies that begin with or hold control bytes, round trips with
// the text model file, pipes, and writers that cannot write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fileio.h"
#include "records.h"
#include "test_support.h"

namespace {

using tallow_test::read_file;
using tallow_test::run_program;
using tallow_test::TempDir;
using tallow_test::write_file;

// Thirty characters and the newline, which is the 31 in the offsets and sizes below.
const std::string kHeader = "Orvalinde Version V5.00-binary\n";

using tallow_test::bits;
using tallow_test::f32;
using tallow_test::f32_from_bits;
using tallow_test::f64;
using tallow_test::f64_from_bits;
using tallow_test::i32;
using tallow_test::le;

// A model as plain data; the kernel block is given as its 84 stored bytes.
struct ModelData {
  std::string kernel;  // 84 bytes
  int32_t highest = 0, docs = 0;
  double b = 0.0;
  std::vector<double> alphas;                   // S entries, slot 0 included
  std::vector<std::vector<FeaturePair>> lists;  // S - 1 lists, terminators included
  std::vector<double> norms;                    // S - 1 values
};

// The block has type at offset 0, d at 4, g, s and r at 8, 16 and 24, the text's 50 bytes at 32
// and the two tail bytes at 82 and 83.
std::string kernel_bytes(int32_t type, int32_t d, double g, double s, double r,
                         const std::string &u, char fill, char tail0, char tail1) {
  std::string k = i32(type) + i32(d) + f64(g) + f64(s) + f64(r);
  std::string text = u;
  text.push_back('\0');
  // The text and its NUL must fit into 50 bytes, or resize would cut them. A fill other than zero
  // shows whether the bytes behind the NUL are carried over.
  text.resize(50, fill);  // bytes after the NUL carry no meaning
  // The braces make a string of exactly these two characters, NULs included; in parentheses the
  // first would be taken as a repeat count.
  return k + text + std::string{tail0, tail1};
}

// The body as the format lays it out, built without the library.
std::string encode(const ModelData &m) {
  const int32_t s = static_cast<int32_t>(m.alphas.size());
  // Behind the header come 84 + 4 + 4 + 4 + 8 = 104 fixed bytes, then S coefficients, S - 1 list
  // lengths, S - 1 norms and last the pairs of all lists. Slot 0 has a coefficient but no list and
  // no norm. The lengths count the terminators.
  std::string out = kHeader + m.kernel + i32(m.highest) + i32(m.docs) + i32(s) + f64(m.b);
  for (double a : m.alphas) out += f64(a);
  for (const auto &l : m.lists) out += i32(static_cast<int32_t>(l.size()));
  for (double n : m.norms) out += f64(n);
  for (const auto &l : m.lists) {
    for (const auto &p : l) out += i32(p.feature) + f32(p.value);
  }
  return out;
}

// The same model as the library's records.
struct Built {
  // The members point into one another: model into vectors and alphas, vectors into docs, docs
  // into lists. A Built must stay alive with its vectors unresized while its model is in use, and
  // a copy would still point into the original.
  std::vector<std::vector<FeaturePair>> lists;
  std::vector<Document> docs;
  std::vector<Document *> vectors;
  std::vector<double> alphas;
  Model model{};
};

void build(const ModelData &m, Built &out) {
  out.lists = m.lists;
  out.docs.resize(m.lists.size());
  // Slot 0 stays null, so lists[i] belongs to vectors[i + 1].
  out.vectors.assign(m.alphas.size(), nullptr);
  for (std::size_t i = 0; i < m.lists.size(); ++i) {
    // The first three values have no place in the file format.
    out.docs[i] = Document{static_cast<int32_t>(i + 5), 3, 2.0, m.norms[i], out.lists[i].data()};
    out.vectors[i + 1] = &out.docs[i];
  }
  out.alphas = m.alphas;
  std::memset(&out.model, 0, sizeof out.model);
  out.model.sv_count = static_cast<int32_t>(m.alphas.size());
  out.model.b = m.b;
  out.model.support_vectors = out.vectors.data();
  out.model.alphas = out.alphas.data();
  out.model.highest_feature = m.highest;
  out.model.doc_count = m.docs;
  // Copied as raw bytes, because setting the fields one by one would not bring along the bytes
  // behind the text's NUL or the two tail bytes.
  std::memcpy(&out.model.kernel, m.kernel.data(), 84);
}

std::size_t list_length(const FeaturePair *p) {
  // Starts at 1 to count the terminator, as the stored lengths do: one feature and the terminator
  // give 2. The list must hold a record with feature 0, or the loop runs past its end.
  std::size_t n = 1;
  while (p[n - 1].feature != 0) ++n;
  return n;
}

// Everything that reading fills in, compared bit for bit with the data.
void expect_model(const Model &got, const ModelData &m) {
  EXPECT_EQ(std::memcmp(&got.kernel, m.kernel.data(), 84), 0) << "kernel block bytes";
  EXPECT_EQ(got.highest_feature, m.highest);
  EXPECT_EQ(got.doc_count, m.docs);
  // Fatal, since the loops below index by the expected size. It ends this helper, while the
  // calling test goes on.
  ASSERT_EQ(got.sv_count, static_cast<int32_t>(m.alphas.size()));
  // Comparing bits tells -0.0 from 0.0 and lets a NaN equal itself, neither of which == does.
  EXPECT_EQ(bits(got.b), bits(m.b));
  for (std::size_t i = 0; i < m.alphas.size(); ++i) {
    EXPECT_EQ(bits(got.alphas[i]), bits(m.alphas[i])) << "alpha " << i;
  }
  for (std::size_t i = 0; i < m.lists.size(); ++i) {
    SCOPED_TRACE("support vector " + std::to_string(i + 1));
    const Document *d = got.support_vectors[i + 1];
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->index, -1);
    EXPECT_EQ(bits(d->norm_sq), bits(m.norms[i]));
    ASSERT_EQ(list_length(d->features), m.lists[i].size());
    for (std::size_t k = 0; k < m.lists[i].size(); ++k) {
      EXPECT_EQ(d->features[k].feature, m.lists[i][k].feature) << "record " << k;
      EXPECT_EQ(bits(d->features[k].value), bits(m.lists[i][k].value)) << "record " << k;
    }
  }
}

int32_t read_model(const std::string &path, Model &m) {
  // Each call starts from zeros. The result names the form that was found: 1 for binary, 0 for
  // text.
  std::memset(&m, 0, sizeof m);
  return ORVL_read_model(path.c_str(), &m);
}

// A model with every kind of content: zero values, a negative zero, a list
// of the terminator alone, terminators with odd values, norms that do not
// belong to their lists, and a long list.
ModelData rich_model() {
  ModelData m;
  m.kernel = kernel_bytes(2, 3, 0.5, -1.25, 1e-300, "poly", '\xAB', '\x5A', '\xA5');
  m.highest = 1000;
  m.docs = 77;
  m.b = -7.125;
  m.alphas = {42.25, 0.1, -2.5, 1.0 / 3.0};
  m.lists = {
      {{1, 0.0f}, {3, -0.0f}, {4, 1.5f}, {9, 0.0f}, {0, f32_from_bits(0x7FC01234u)}},
      {{0, 3.5f}},
      {},
  };
  for (int32_t f = 1; f <= 1000; ++f) m.lists[2].push_back({f, static_cast<float>(f) / 7.0f});
  m.lists[2].push_back({0, 0.0f});
  // Neither a NaN nor -1.0 can come from summing the squares of these features, so reading them
  // back shows that the norms are taken from the file.
  m.norms = {1234.5, f64_from_bits(0x7FF8000000000077ull), -1.0};
  return m;
}

TEST(BinaryModel, WrittenAndReadBackBitForBit) {
  TempDir dir;
  const ModelData m = rich_model();
  Built built;
  build(m, built);
  const std::string path = dir.file("rich.bmod");
  ORVL_write_model(path.c_str(), &built.model, 1);
  const std::string bytes = read_file(path);
  std::size_t pairs = 0;
  for (const auto &l : m.lists) pairs += l.size();
  // A slot costs 8 bytes for its coefficient, 4 for its list length and 8 for its norm. Slot 0
  // lacks the last two, so 12 bytes come off the 104 fixed ones, which leaves 92. The lists hold 5
  // + 1 + 1001 = 1007 records, and the size is 31 + 92 + 80 + 8056 = 8259.
  EXPECT_EQ(bytes.size(), 31 + 92 + 20 * m.alphas.size() + 8 * pairs);
  EXPECT_EQ(bytes, encode(m));

  const std::string direct = dir.file("direct.bmod");
  ORVL_write_model_binary(direct.c_str(), &built.model);
  EXPECT_EQ(read_file(direct), bytes);

  Model got;
  EXPECT_EQ(read_model(path, got), 1);
  expect_model(got, m);

  // Written again from what was read, the file is the same.
  const std::string again = dir.file("again.bmod");
  ORVL_write_model(again.c_str(), &got, 1);
  EXPECT_EQ(read_file(again), bytes);
}

TEST(BinaryModel, ReadFromTheListedBytes) {
  // The reader against bytes that the library did not write.
  TempDir dir;
  const ModelData m = rich_model();
  const std::string path = dir.file("listed.bmod");
  write_file(path, encode(m));
  Model got;
  EXPECT_EQ(read_model(path, got), 1);
  expect_model(got, m);
}

TEST(BinaryModel, OneSlotIsA143ByteFile) {
  TempDir dir;
  ModelData m;
  m.kernel = kernel_bytes(0, 1, 1.0, 0.0, 0.0, "empty", '\0', '\0', '\0');
  m.highest = 5;
  m.docs = 3;
  m.b = 0.5;
  // Slot 0 alone: 31 + 104 + 8 = 143 bytes, with no lists and no norms.
  m.alphas = {-9.75};
  Built built;
  build(m, built);
  const std::string path = dir.file("one.bmod");
  ORVL_write_model(path.c_str(), &built.model, 1);
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes.size(), 143u);
  EXPECT_EQ(bytes, encode(m));
  Model got;
  EXPECT_EQ(read_model(path, got), 1);
  expect_model(got, m);
}

// A count below 1 (the text form lets it through) is written as it stands,
// with no coefficients and no lists; reading such a file back is refused.
TEST(BinaryModel, CountBelowOneIsWrittenAsItStands) {
  TempDir dir;
  for (int32_t s : {0, -1, INT32_MIN}) {
    SCOPED_TRACE("sv_count " + std::to_string(s));
    const std::string kernel = kernel_bytes(0, 1, 1.0, 0.0, 0.0, "empty", '\0', '\0', '\0');
    Model m;
    std::memset(&m, 0, sizeof m);
    std::memcpy(&m.kernel, kernel.data(), 84);
    // The array pointers are null in this zeroed model, so the writer must not follow them when
    // the count is below 1.
    m.sv_count = s;
    m.b = -0.25;
    m.highest_feature = 4;
    m.doc_count = 9;
    const std::string path = dir.file("low.bmod");
    ORVL_write_model(path.c_str(), &m, 1);
    EXPECT_EQ(read_file(path), kHeader + kernel + i32(4) + i32(9) + i32(s) + f64(-0.25));

    const tallow_test::RunResult r = tallow_test::capture([&] {
      Model got;
      read_model(path, got);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, path + ": binary model file has a support vector count below 1\n");
  }
}

TEST(BinaryModel, BodyThatBeginsWithWhitespace) {
  TempDir dir;
  // These are the C whitespace characters. Type 9 is stored as 09 00 00 00, so the byte right
  // behind the header's newline is whitespace and must not be skipped along with the header.
  for (int32_t type : {9, 10, 11, 12, 13, 32}) {
    SCOPED_TRACE("kernel type " + std::to_string(type));
    ModelData m;
    m.kernel = kernel_bytes(type, 2, 1.0, 0.0, 0.0, "x", '\0', '\0', '\0');
    m.highest = 2;
    m.docs = 1;
    m.b = 1.0;
    m.alphas = {0.0, 2.0};
    m.lists = {{{2, 1.0f}, {0, 0.0f}}};
    m.norms = {1.0};
    Built built;
    build(m, built);
    const std::string path = dir.file("ws.bmod");
    ORVL_write_model(path.c_str(), &built.model, 1);
    const std::string bytes = read_file(path);
    ASSERT_GT(bytes.size(), 31u);
    EXPECT_EQ(bytes[31], static_cast<char>(type));
    EXPECT_EQ(bytes, encode(m));
    Model got;
    EXPECT_EQ(read_model(path, got), 1);
    expect_model(got, m);
  }
}

TEST(BinaryModel, NewlineCarriageReturnAndEndOfFileBytesInsideTheBody) {
  TempDir dir;
  ModelData m;
  // 0x0A0D1A0A is stored as 0A 1A 0D 0A. Newline translation would change such bytes, and
  // text-mode input on some systems ends at 1A, so the body has to pass as raw bytes in both
  // directions.
  m.kernel = kernel_bytes(0x0A0D1A0A, 0x1A0A0D0A, f64_from_bits(0x0A0D1A0A0D1A0A0Dull), 0.0,
                          f64_from_bits(0x1A1A0A0A0D0D0A0Dull), "\r\n\x1A\r", '\n', '\x1A', '\r');
  m.highest = 0x0A0A0A0A;
  m.docs = 0x1A0D0A0D;
  m.b = f64_from_bits(0x0D0A1A0A0D0A1A0Aull);
  m.alphas = {f64_from_bits(0x0A0A0A0A0A0A0A0Aull), f64_from_bits(0x1A1A1A1A1A1A1A1Aull)};
  m.lists = {{{0x0A0D0A1A, f32_from_bits(0x0D0A1A0Au)},
              {0x0D0D0D0D, f32_from_bits(0x0A0A0A0Au)},
              {0, f32_from_bits(0x1A0A0D0Au)}}};
  m.norms = {f64_from_bits(0x0D0A0D0A0D0A0D0Aull)};
  Built built;
  build(m, built);
  const std::string path = dir.file("ctl.bmod");
  ORVL_write_model(path.c_str(), &built.model, 1);
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes, encode(m));
  Model got;
  EXPECT_EQ(read_model(path, got), 1);
  expect_model(got, m);
}

TEST(BinaryModel, ModeOneWritesBinaryEveryOtherModeText) {
  TempDir dir;
  ModelData m;
  m.kernel = kernel_bytes(1, 2, 0.25, 1.0, 2.0, "abc", '\0', '\0', '\0');
  m.highest = 4;
  m.docs = 2;
  m.b = 0.5;
  m.alphas = {0.0, 1.5};
  m.lists = {{{1, 2.0f}, {4, -1.0f}, {0, 0.0f}}};
  m.norms = {5.0};
  Built built;
  build(m, built);
  const std::string text = dir.file("reference.mod");
  ORVL_write_model_ascii(text.c_str(), &built.model);
  const std::string text_bytes = read_file(text);
  ASSERT_EQ(text_bytes.rfind("Orvalinde Version V5.00\n", 0), 0u);
  for (int32_t mode : {1, 0, 2, -1}) {
    SCOPED_TRACE(mode);
    const std::string path = dir.file("mode.mod");
    ORVL_write_model(path.c_str(), &built.model, mode);
    EXPECT_EQ(read_file(path), mode == 1 ? encode(m) : text_bytes);
  }
}

// Text model -> binary model -> text model gives the same text bytes.
void expect_text_binary_text(const std::string &text_path, const TempDir &dir) {
  Model first;
  ASSERT_EQ(read_model(text_path, first), 0);
  const std::string original = read_file(text_path);
  const std::string text_again = dir.file("again.mod");
  ORVL_write_model(text_again.c_str(), &first, 0);
  // Fatal, because if the text form changed by itself, the last comparison would say nothing about
  // the binary step.
  ASSERT_EQ(read_file(text_again), original) << "the text form itself does not round trip";

  const std::string bin = dir.file("model.bmod");
  ORVL_write_model(bin.c_str(), &first, 1);
  const std::string bytes = read_file(bin);
  std::size_t pairs = 0;
  for (int32_t i = 1; i < first.sv_count; ++i)
    pairs += list_length(first.support_vectors[i]->features);
  EXPECT_EQ(bytes.size(), 31 + 92 + 20 * static_cast<std::size_t>(first.sv_count) + 8 * pairs);
  EXPECT_EQ(bytes.substr(0, 31), kHeader);

  // What the library created carries zeros where bytes have no meaning:
  // after the -u text's NUL and in the terminators' values.
  const std::size_t u_end = 31 + 32 + std::strlen(first.kernel.param_u) + 1;
  EXPECT_EQ(bytes.substr(u_end, 31 + 82 - u_end), std::string(31 + 82 - u_end, '\0'));
  // The offset begins where the pair lists do, at 223 for five slots, and moves to the end of each
  // list in turn. The 8 bytes before it are then that list's terminator, feature and value.
  std::size_t at = 31 + 92 + 20 * static_cast<std::size_t>(first.sv_count);
  for (int32_t i = 1; i < first.sv_count; ++i) {
    at += 8 * list_length(first.support_vectors[i]->features);
    EXPECT_EQ(bytes.substr(at - 8, 8), std::string(8, '\0'))
        << "terminator of support vector " << i;
  }
  EXPECT_EQ(at, bytes.size());

  Model second;
  ASSERT_EQ(read_model(bin, second), 1);
  EXPECT_EQ(std::memcmp(&first.kernel, &second.kernel, sizeof first.kernel), 0);
  EXPECT_EQ(second.sv_count, first.sv_count);
  EXPECT_EQ(bits(second.b), bits(first.b));
  for (int32_t i = 1; i < first.sv_count; ++i) {
    EXPECT_EQ(bits(second.alphas[i]), bits(first.alphas[i]));
    EXPECT_EQ(bits(second.support_vectors[i]->norm_sq), bits(first.support_vectors[i]->norm_sq));
    EXPECT_EQ(second.support_vectors[i]->index, -1);
  }
  const std::string text_out = dir.file("out.mod");
  ORVL_write_model(text_out.c_str(), &second, 0);
  EXPECT_EQ(read_file(text_out), original);
}

TEST(BinaryModel, TextToBinaryToTextGivesTheSameText) {
  TempDir dir;
  expect_text_binary_text(std::string(TALLOW_FIXTURES) + "/binary/model.txt", dir);
}

TEST(BinaryModel, TrainersModelThroughTheBinaryFormGivesTheSameText) {
  TempDir dir;
  const std::string model = dir.file("trained.mod");
  auto r =
      run_program("tallow_fit", {std::string(TALLOW_FIXTURES) + "/binary/train.txt", model, "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_text_binary_text(model, dir);
}

TEST(BinaryModel, ReadFromAPipe) {
  TempDir dir;
  const ModelData m = rich_model();
  const std::string bytes = encode(m);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A second thread does the writing, because a pipe that holds less than the whole model blocks
  // its writer until somebody reads.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = write(fds[1], bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    close(fds[1]);
  });
  Model got;
  const int32_t form = read_model("/dev/fd/" + std::to_string(fds[0]), got);
  // Joined before the read end is closed, since writing to a pipe without a reader raises SIGPIPE.
  writer.join();
  close(fds[0]);
  EXPECT_EQ(form, 1);
  expect_model(got, m);
}

TEST(BinaryModel, BodyReaderOnAStreamAtTheFirstByteOfTheBody) {
  // The body reader called with a stream that its caller opened and
  // positioned behind the header line; the body begins with a newline byte.
  TempDir dir;
  ModelData m = rich_model();
  m.kernel = kernel_bytes(10, 3, 0.5, -1.25, 1e-300, "poly", '\xAB', '\x5A', '\xA5');
  const std::string path = dir.file("stream.bmod");
  write_file(path, encode(m));
  FILE *stream = std::fopen(path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  // Large enough for the 31 bytes and a NUL, so fgets stops behind the newline and the stream
  // stands at the body's first byte, 0A from kernel type 10.
  char line[64];
  ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
  ASSERT_EQ(std::string(line), kHeader);
  Model got;
  std::memset(&got, 0, sizeof got);
  ORVL_read_model_binary(stream, &got);
  std::fclose(stream);
  expect_model(got, m);
}

// A pattern for standard error that begins with "<path>: ".
std::string starts_with_path(const std::string &path) {
  std::string out = "^";
  for (char c : path) {
    // Characters with a meaning in regular expressions are escaped; the dot in "model.bmod" would
    // otherwise match any character.
    if (std::strchr(".[]{}()\\*+?|^$", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  out += ": ";
  return out;
}

// GoogleTest runs suites whose names end in DeathTest first, which puts these forks ahead of the
// thread in the pipe test. The paths fail at different points: /dev/full can be opened but refuses
// the data, while a file in a missing directory and a directory itself cannot be opened for
// writing.
TEST(BinaryModelDeathTest, WriterReportsAFullDeviceAndAMissingDirectory) {
  TempDir dir;
  const ModelData m = rich_model();
  Built built;
  build(m, built);
  for (const std::string &path :
       {std::string("/dev/full"), dir.file("missing/model.bmod"), dir.path()}) {
    SCOPED_TRACE(path);
    EXPECT_EXIT(ORVL_write_model(path.c_str(), &built.model, 1), ::testing::ExitedWithCode(1),
                starts_with_path(path));
    EXPECT_EXIT(ORVL_write_model_binary(path.c_str(), &built.model), ::testing::ExitedWithCode(1),
                starts_with_path(path));
  }
  // A model larger than any write buffer.
  ModelData big = rich_model();
  // The new list has 400000 pairs of 8 bytes, 3200000 in all, so writes already fail in the middle
  // of the body. With 8259 bytes the failure may come as late as the final flush or close.
  big.lists[2].clear();
  for (int32_t f = 1; f <= 400000; ++f) big.lists[2].push_back({f, 1.0f});
  big.lists[2].push_back({0, 0.0f});
  Built big_built;
  build(big, big_built);
  EXPECT_EXIT(ORVL_write_model("/dev/full", &big_built.model, 1), ::testing::ExitedWithCode(1),
              "^/dev/full: ");
}

}  // namespace
