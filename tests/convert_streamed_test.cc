// Converting example files as a stream (tallow::convert, which tallow_convert
// runs) against reading the set whole and writing it (read_model_or_examples
// and rewrite_examples): the same bytes, or the same error and nothing
// written, for every input kind (a file, a pipe, gzip) and output kind (a
// file, a descriptor); and the memory it takes stays under a cap that the
// whole set would not fit in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "byte_source.h"
#include "example_conversion.h"
#include "tallow.hpp"
#include "test_support.h"

namespace {

using tallow::Form;
using tallow_test::encode;
using tallow_test::Example;
using tallow_test::i32;
using tallow_test::PipeFeed;
using tallow_test::read_file;
using tallow_test::TempDir;
using tallow_test::write_file;

const std::string kFixtures = std::string(TALLOW_FIXTURES) + "/convert/";

std::string gzip(const std::string &content) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, content.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What a conversion gave: the output's bytes, or its error.
struct Outcome {
  std::optional<tallow::Error> error;
  std::string bytes;
};

void expect_same(const Outcome &got, const Outcome &want) {
  ASSERT_EQ(got.error.has_value(), want.error.has_value())
      << (got.error ? got.error->what() : want.error->what());
  if (!want.error) {
    EXPECT_TRUE(got.bytes == want.bytes) << "the output bytes differ";
    return;
  }
  const tallow::Error &g = *got.error, &w = *want.error;
  EXPECT_EQ(g.what(), w.what());
  EXPECT_EQ(g.kind, w.kind);
  EXPECT_EQ(g.file, w.file);
  EXPECT_EQ(g.line, w.line);
  EXPECT_EQ(g.offset, w.offset);
  EXPECT_EQ(g.sys_errno, w.sys_errno);
  EXPECT_EQ(g.rule, w.rule);
  EXPECT_EQ(g.line_text, w.line_text);
  EXPECT_EQ(g.item, w.item);
  EXPECT_EQ(g.examples_before, w.examples_before);
  EXPECT_TRUE(got.bytes.empty()) << "nothing may be written";
}

// The set read whole from `path`, then written as tallow_convert wrote it
// before it streamed.
Outcome whole_set(const std::string &path, std::optional<Form> to, const std::string &output) {
  Outcome o;
  auto read = tallow::read_model_or_examples(path);
  if (!read) {
    o.error = read.error();
    return o;
  }
  const Form form = to ? *to : (read->form == Form::binary ? Form::text : Form::binary);
  tallow::Status written = tallow::rewrite_examples(output, read->examples(), form, path);
  if (!written) {
    o.error = written.error();
  } else {
    o.bytes = read_file(output);
  }
  std::remove(output.c_str());
  return o;
}

enum class Input { file, pipe, gzip_file };
// Where it writes: a file by name, or written straight through a descriptor
// (as standard output is): a file at its start, a file opened for
// appending after what it holds, or a pipe.
enum class Output { file, descriptor, appending, pipe };

// The same conversion streamed, with the input handed over as `input` but
// named `name` in errors.
Outcome streamed(const TempDir &dir, const std::string &name, const std::string &bytes, Input input,
                 Output output, std::optional<Form> to) {
  tallow::Conversion c;
  c.input_name = name;
  c.to = to;
  std::optional<PipeFeed> feed;
  if (input == Input::pipe) {
    feed.emplace(bytes, 1000);
    c.input = feed->path();
  } else if (input == Input::gzip_file) {
    c.input = dir.file("input.gz");
    write_file(c.input, gzip(bytes));
  } else {
    c.input = name;
  }
  Outcome o;
  const std::string out = dir.file("streamed.out");
  const std::string before = output == Output::appending ? "before\n" : "";
  int fd = -1;
  std::thread reader;
  std::string piped;
  if (output == Output::pipe) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    fd = ends[1];
    reader = std::thread([&piped, in = ends[0]] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) piped.append(buffer, n);
      ::close(in);
    });
  } else if (output != Output::file) {
    write_file(out, before);
    fd = ::open(out.c_str(), O_WRONLY | (output == Output::appending ? O_APPEND : O_TRUNC));
  }
  c.output = fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : out;
  tallow::Status s = tallow::convert(c);
  if (fd >= 0) ::close(fd);
  if (reader.joinable()) reader.join();
  if (!s) o.error = s.error();
  if (output == Output::pipe) {
    o.bytes = piped;
  } else if (std::filesystem::exists(out)) {
    o.bytes = read_file(out);
    // What the file held before stays in front.
    EXPECT_EQ(o.bytes.substr(0, before.size()), before);
    o.bytes.erase(0, before.size());
  }
  std::remove(out.c_str());
  return o;
}

std::string many_lines();

// Every input kind, output kind and output form against the whole set read
// from the same file.
void expect_streamed_as_whole(const TempDir &dir, const std::string &path) {
  const std::string bytes = read_file(path);
  for (std::optional<Form> to : {std::optional<Form>(), std::optional<Form>(Form::text),
                                 std::optional<Form>(Form::binary)}) {
    SCOPED_TRACE(!to ? "the other form" : *to == Form::text ? "--to text" : "--to binary");
    const Outcome want = whole_set(path, to, dir.file("whole.out"));
    for (Input input : {Input::file, Input::pipe, Input::gzip_file}) {
      for (Output output : {Output::file, Output::descriptor, Output::appending, Output::pipe}) {
        SCOPED_TRACE(::testing::Message() << "input kind " << static_cast<int>(input)
                                          << ", output kind " << static_cast<int>(output));
        expect_same(streamed(dir, path, bytes, input, output, to), want);
      }
    }
  }
}

TEST(ConvertStreamed, TextFilesGiveWhatTheWholeSetGives) {
  TempDir dir;
  for (const char *name :
       {"mixed.dat", "order_in_the_middle.dat", "empty_line.dat", "feature_zero.dat"}) {
    SCOPED_TRACE(name);
    expect_streamed_as_whole(dir, kFixtures + name);
  }
  write_file(dir.file("many.dat"), many_lines());
  expect_streamed_as_whole(dir, dir.file("many.dat"));
  write_file(dir.file("empty.dat"), "");
  expect_streamed_as_whole(dir, dir.file("empty.dat"));
}

// Lines of every kind, the last without its line end.
std::string many_lines() {
  std::string many;
  for (int i = 0; i < 3000; ++i) {
    many += (i % 3 == 0 ? "+1" : "-0.5") + std::string(i % 7 == 0 ? " qid:7" : "");
    for (int f = 1 + i % 5; f < 40; f += 1 + i % 4) {
      many += ' ';
      many += std::to_string(f);
      many += ':';
      many += std::to_string(i % 11);
      many += ".25";
    }
    many += i % 101 == 0 ? " # remark\n# a line of comment\n" : "\n";
  }
  many.pop_back();
  return many;
}

// Cut into many small pieces on several threads, the pieces' parts are put
// in file order whether they are placed in the output or spooled, and a
// failing line near the end is reported as the whole set reports it.
TEST(ConvertStreamed, ManySmallPiecesJoinInFileOrder) {
  TempDir dir;
  const std::string many = many_lines();
  write_file(dir.file("many.dat"), many);
  write_file(dir.file("many_bad.dat"), many.substr(0, many.size() - 200) + " 3:x\n+1 1:1\n");
  for (const char *name : {"many.dat", "many_bad.dat"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    const Outcome want = whole_set(path, std::nullopt, dir.file("whole.out"));
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(pipe ? "from a pipe" : "from the file");
      std::optional<PipeFeed> feed;
      if (pipe) feed.emplace(read_file(path), 1000);
      tallow::ByteSource source;
      ASSERT_FALSE(source.open(pipe ? feed->path().c_str() : path.c_str()));
      const std::string out = dir.file("streamed.bin");
      Outcome got;
      got.error = tallow::convert_text_examples_to_binary(source, path, 4, {}, {out, out}, 4096);
      if (std::filesystem::exists(out)) got.bytes = read_file(out);
      std::remove(out.c_str());
      expect_same(got, want);
    }
  }
}

TEST(ConvertStreamed, BinaryFilesGiveWhatTheWholeSetGives) {
  const float inf = std::numeric_limits<float>::infinity();
  const Example good{1.0, 4, 0.5, {{1, 0.5f}, {99999999, 2.0f}, {0, 0.0f}}};
  const Example twice{-1.0, 0, 1.0, {{4, 1}, {4, 2}, {0, 0}}};
  const Example inside{1.0, 0, 1.0, {{1, 1}, {0, 0}, {7, 3}, {0, 0}}};
  const Example unterminated{1.0, 0, 1.0, {{1, 1}, {2, 1}}};
  const Example empty_list{1.0, 0, 1.0, {}};  // a pair count of 0
  const Example infinite{1.0, 0, 1.0, {{1, 1}, {5, -inf}, {0, 0}}};
  const std::string whole = encode({good, good, twice});
  struct Case {
    const char *name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"good", encode({good, {0.25, -3, 1e300, {{3, -1e-30f}, {0, 0}}}, good})},
      {"no examples", encode({})},
      {"a feature twice", encode({good, twice, infinite})},
      {"a value not finite", encode({good, infinite, twice})},
      {"a terminator inside a list", encode({inside, good})},
      // The reader's refusals come before the writer's, wherever they are.
      {"a list without its terminator behind a refusal", encode({twice, good, unterminated})},
      {"a pair count below 1", encode({good, empty_list, twice})},
      {"a negative example count", tallow_test::kBinaryExampleHeader + i32(-2)},
      {"no example count", tallow_test::kBinaryExampleHeader + "\1\0"},
      {"arrays cut short", whole.substr(0, tallow_test::kBinaryExampleHeader.size() + 4 + 30)},
      {"lists cut short", whole.substr(0, whole.size() - 3)},
      {"bytes behind the lists", whole + "x"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("in.bin"), c.bytes);
    expect_streamed_as_whole(dir, dir.file("in.bin"));
  }
}

// A gzip stream cut short is reported before the writer's refusals, as
// when the set is read whole.
TEST(ConvertStreamed, CutGzipStreamIsFoundWhereTheWholeSetFindsIt) {
  const Example good{1.0, 0, 1.0, {{1, 0.5f}, {0, 0.0f}}};
  const Example twice{-1.0, 0, 1.0, {{4, 1}, {4, 2}, {0, 0}}};
  TempDir dir;
  for (const std::string &set : {encode({good, twice, good}), encode({good, good})}) {
    std::string gz = gzip(set);
    gz.resize(gz.size() - 4);  // the trailer's length field
    const std::string path = dir.file("cut.gz");
    write_file(path, gz);
    const Outcome want = whole_set(path, Form::text, dir.file("whole.out"));
    ASSERT_TRUE(want.error.has_value());
    EXPECT_NE(want.error->what().find("gzip"), std::string::npos) << want.error->what();
    tallow::Conversion c;
    c.input = path;
    c.output = dir.file("streamed.out");
    c.to = Form::text;
    Outcome got;
    if (tallow::Status s = tallow::convert(c); !s) got.error = s.error();
    EXPECT_FALSE(std::filesystem::exists(c.output));
    expect_same(got, want);
  }
}

// Whether two files hold the same bytes, read a block at a time.
bool same_bytes(const std::string &a, const std::string &b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) {
      return false;
    }
  }
  return x.eof() && y.eof();
}

// The program converts a set that is tens of MB larger than the address
// space it is given, in either direction and from a pipe as from a file,
// and writes what it writes without the cap.
TEST(ConvertStreamed, ProgramStaysWithinAnAddressSpaceCap) {
  if (tallow_test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves more than the cap";
  constexpr uint64_t kCap = uint64_t(32) << 20;
  TempDir dir;
  const std::string text = dir.file("big.dat");
  {
    // Written a line at a time: this process needs no room for it either.
    std::ofstream out(text, std::ios::binary);
    std::string line;
    for (int i = 0; i < 200000; ++i) {
      line = i % 2 == 0 ? "+1" : "-1";
      for (int f = 1; f <= 30; ++f) {
        line += ' ';
        line += std::to_string(f + i % 9);
        line += ":0.5";
      }
      line += '\n';
      out << line;
    }
  }
  const std::string program =
      "TALLOW_THREADS=2 prlimit --as=" + std::to_string(kCap) + " " +
      tallow_test::shell_quoted(tallow_test::program_path("tallow_convert")) + " ";
  struct Run {
    const char *name;
    std::string command;
    std::string output;
  };
  const std::string bin = dir.file("big.bin"), piped_bin = dir.file("piped.bin");
  const std::string back = dir.file("back.dat"), piped_back = dir.file("piped.dat");
  const std::vector<Run> runs = {
      {"text file",
       program + tallow_test::shell_quoted(text) + " " + tallow_test::shell_quoted(bin), bin},
      {"text pipe",
       "cat " + tallow_test::shell_quoted(text) + " | " + program + "- " +
           tallow_test::shell_quoted(piped_bin),
       piped_bin},
      {"binary file",
       program + tallow_test::shell_quoted(bin) + " " + tallow_test::shell_quoted(back), back},
      {"binary pipe",
       "cat " + tallow_test::shell_quoted(bin) + " | " + program + "- - > " +
           tallow_test::shell_quoted(piped_back),
       piped_back},
  };
  for (const Run &r : runs) {
    SCOPED_TRACE(r.name);
    const tallow_test::RunResult result = tallow_test::run_shell(r.command);
    ASSERT_EQ(result.status, 0) << result.err;
  }
  // The whole set does not fit under the cap by far.
  EXPECT_GT(std::filesystem::file_size(bin), kCap + (uint64_t(16) << 20));
  // The same bytes as runs without the cap (which the tests above hold to
  // what the whole set gives).
  const std::string unbounded =
      tallow_test::shell_quoted(tallow_test::program_path("tallow_convert")) + " ";
  const std::string free_bin = dir.file("free.bin"), free_back = dir.file("free.dat");
  for (const std::string &command :
       {unbounded + tallow_test::shell_quoted(text) + " " + tallow_test::shell_quoted(free_bin),
        unbounded + tallow_test::shell_quoted(bin) + " " + tallow_test::shell_quoted(free_back)}) {
    const tallow_test::RunResult result = tallow_test::run_shell(command);
    ASSERT_EQ(result.status, 0) << result.err;
  }
  EXPECT_TRUE(same_bytes(bin, free_bin));
  EXPECT_TRUE(same_bytes(piped_bin, free_bin));
  EXPECT_TRUE(same_bytes(back, free_back));
  EXPECT_TRUE(same_bytes(piped_back, free_back));
}

}  // namespace
