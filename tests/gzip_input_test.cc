// Inputs compressed with gzip: every reader and every program reads them as
// their contents, from files and from pipes, in one member or several; a
// stream that is cut short or corrupt anywhere ends with a message naming
// the file and status 1.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "byte_source.h"
#include "fileio.h"
#include "tallow.hpp"
#include "test_support.h"

namespace {

using tallow_test::capture;
using tallow_test::PipeFeed;
using tallow_test::read_file;
using tallow_test::run_program;
using tallow_test::run_shell;
using tallow_test::RunResult;
using tallow_test::shell_quoted;
using tallow_test::TempDir;
using tallow_test::write_file;

// content as one gzip member.
std::string gzip(const std::string &content, int level = Z_DEFAULT_COMPRESSION) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own zlib
  // wrapper, which the magic and trailer offsets in kBroken depend on.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound, asked after deflateInit2, covers the worst case for a single call, so one
  // deflate with Z_FINISH must reach Z_STREAM_END and no output loop is needed.
  std::string out(deflateBound(&z, content.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The bound is larger than the stream as a rule. The unused tail has to go, since zero bytes
  // behind a stream make it invalid for the readers tested here.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// content as members that hold the pieces between the cuts, back to back.
std::string gzip_members(const std::string &content, const std::vector<std::size_t> &cuts) {
  // The cuts must ascend and stay within the content, as each piece is content[from, cut). Cuts
  // {1, 3, 17} give members of 1, 2 and 14 bytes and one with the rest. A repeated cut, a cut at 0
  // or one at the very end gives a member with empty contents, which the tests use on purpose.
  std::string out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    out += gzip(content.substr(from, cut - from));
    from = cut;
  }
  return out + gzip(content.substr(from));
}

// The four kinds of input, written once per test by the library itself.
struct Inputs {
  // Declared first because members are initialized in order of declaration, and the four paths
  // below are built from it.
  TempDir dir;
  std::string text_examples = dir.file("set.dat");
  std::string binary_examples = dir.file("set.bin");
  std::string text_model = dir.file("rule.mod");
  std::string binary_model = dir.file("rule.bmod");

  // Each file is derived from an earlier one: text examples, then their binary form, then a model
  // fitted to the text, then that model in binary. The order of the steps therefore matters.
  Inputs() {
    std::string text;
    for (int i = 0; i < 400; ++i) {
      text += i % 3 ? "+1" : "-1";
      if (i % 7 == 0) text.append(" qid:").append(std::to_string(i % 5));
      for (int f = 1 + i % 4; f < 60; f += 3 + i % 5) {
        text.append(" ").append(std::to_string(f)).append(":");
        text.append(std::to_string((i * f) % 17 - 8)).append(".25");
      }
      text += i % 11 ? "\n" : " # a comment\n";
    }
    write_file(text_examples, text);
    Document *docs = nullptr;
    double *labels = nullptr;
    int32_t highest = 0, count = 0;
    ORVL_read_documents(text_examples.c_str(), &docs, &labels, &highest, &count);
    ORVL_write_documents(binary_examples.c_str(), docs, labels, count, 1);
    const RunResult fit = run_program("tallow_fit", {text_examples, text_model, "3"});
    EXPECT_EQ(fit.status, 0) << fit.err;
    Model m{};
    ORVL_read_model(text_model.c_str(), &m);
    ORVL_write_model(binary_model.c_str(), &m, 1);
  }
  std::vector<std::string> all() const {
    return {text_examples, binary_examples, text_model, binary_model};
  }
};

// Goes by the suffix, so callers pass the name of the plain file and not that of its compressed
// copy. Both suffixes are needed: "rule.bmod" does not end with ".mod".
bool is_model(const std::string &path) { return path.ends_with(".mod") || path.ends_with(".bmod"); }

// What the library reads from path (a model file or an example file),
// written out again in the form it read: equal bytes mean an equal set or model.
std::string read_and_write_back(const std::string &path, bool model, const std::string &out) {
  if (model) {
    Model m{};
    // The reader's return value tells text (0) from binary (1) and goes straight to the writer as
    // the form to write; the example branch does the same.
    const int32_t form = ORVL_read_model(path.c_str(), &m);
    ORVL_write_model(out.c_str(), &m, form);
  } else {
    Document *docs = nullptr;
    double *labels = nullptr;
    int32_t highest = 0, count = 0;
    const int32_t form = ORVL_read_documents(path.c_str(), &docs, &labels, &highest, &count);
    ORVL_write_documents(out.c_str(), docs, labels, count, form);
  }
  return read_file(out);
}

TEST(GzipInput, EveryReaderReadsTheContents) {
  Inputs in;
  for (const std::string &plain : in.all()) {
    const std::string content = read_file(plain);
    // The reference also goes through the reader and the writer. Comparing with the plain file
    // itself would fail on mere formatting, as the text writer prints values with an exponent
    // while the generated text has plain decimals.
    const std::string expected =
        read_and_write_back(plain, is_model(plain), in.dir.file("expected"));
    const std::size_t half = content.size() / 2;
    struct Variant {
      const char *name;
      std::string bytes;
    };
    // The cuts at 1, 3 and 17 split a header that starts with "Orvalinde Version" into "O", "rv"
    // and "alinde Version", so recognizing it takes bytes from several members. The empty members
    // check that a member without contents is not taken for the end of the input.
    const std::vector<Variant> variants = {
        {"one member", gzip(content)},
        {"one member, stored", gzip(content, 0)},
        {"two members", gzip_members(content, {half})},
        {"members cut inside the header line", gzip_members(content, {1, 3, 17})},
        {"an empty member between", gzip_members(content, {half, half})},
        {"an empty member first and last", gzip_members(content, {0, content.size()})},
    };
    for (const Variant &v : variants) {
      SCOPED_TRACE(plain + ", " + v.name);
      const std::string gz = in.dir.file("input.gz");
      write_file(gz, v.bytes);
      // Compared inside EXPECT_TRUE, so that a failure does not print two whole files, which may
      // be binary.
      EXPECT_TRUE(read_and_write_back(gz, is_model(plain), in.dir.file("got")) == expected);
      if (!is_model(plain)) {
        EXPECT_EQ(ORVL_documents_isbinary(gz.c_str()), ORVL_documents_isbinary(plain.c_str()));
      }
    }
  }
}

// The expected results come from running the same programs on the plain file. Models and example
// files take different branches because they fill different arguments of the programs.
TEST(GzipInput, ProgramsReadItFromFilesAndPipes) {
  Inputs in;
  const std::string fit = shell_quoted(tallow_test::program_path("tallow_fit"));
  const std::string apply = shell_quoted(tallow_test::program_path("tallow_apply"));
  const std::string convert = shell_quoted(tallow_test::program_path("tallow_convert"));
  for (const std::string &plain : in.all()) {
    SCOPED_TRACE(plain);
    const std::string gz = plain + ".gz";
    // The cut at 100 makes two members, so the programs have to continue past the end of the first
    // one. The content must be at least 100 bytes long, or substr throws.
    write_file(gz, gzip_members(read_file(plain), {100}));
    if (is_model(plain)) {
      // The model from a file and from a pipe.
      const RunResult want = run_program("tallow_apply", {in.text_examples, plain});
      ASSERT_EQ(want.status, 0) << want.err;
      EXPECT_EQ(run_program("tallow_apply", {in.text_examples, gz}).out, want.out);
      const RunResult piped = run_shell("cat " + shell_quoted(gz) + " | " + apply + " " +
                                        shell_quoted(in.text_examples) + " /dev/stdin");
      EXPECT_EQ(piped.status, 0) << piped.err;
      EXPECT_EQ(piped.out, want.out);
      // The converter looks at a model file before it reads it.
      ASSERT_EQ(run_program("tallow_convert", {gz, in.dir.file("converted")}).status, 0);
      ASSERT_EQ(run_program("tallow_convert", {plain, in.dir.file("expected")}).status, 0);
      EXPECT_EQ(read_file(in.dir.file("converted")), read_file(in.dir.file("expected")));
    } else {
      const RunResult want = run_program("tallow_fit", {plain, in.dir.file("want.mod"), "3"});
      ASSERT_EQ(want.status, 0) << want.err;
      const RunResult piped = run_shell("cat " + shell_quoted(gz) + " | " + fit + " /dev/stdin " +
                                        shell_quoted(in.dir.file("got.mod")) + " 3");
      EXPECT_EQ(piped.status, 0) << piped.err;
      // The two runs get different names for input and model, so equal output also means that
      // neither name is printed there.
      EXPECT_EQ(piped.out, want.out);
      EXPECT_EQ(read_file(in.dir.file("got.mod")), read_file(in.dir.file("want.mod")));
      // Here the examples come through the pipe and the model from a plain file, the reverse of
      // the model branch above.
      const RunResult applied = run_shell("cat " + shell_quoted(gz) + " | " + apply +
                                          " /dev/stdin " + shell_quoted(in.text_model));
      EXPECT_EQ(applied.out, run_program("tallow_apply", {plain, in.text_model}).out);
      const RunResult converted =
          run_shell("cat " + shell_quoted(gz) + " | " + convert + " /dev/stdin " +
                    shell_quoted(in.dir.file("converted")));
      EXPECT_EQ(converted.status, 0) << converted.err;
      ASSERT_EQ(run_program("tallow_convert", {plain, in.dir.file("expected")}).status, 0);
      EXPECT_EQ(read_file(in.dir.file("converted")), read_file(in.dir.file("expected")));
    }
  }
}

TEST(GzipInput, EmptyContentIsAnEmptyTextExampleFile) {
  TempDir dir;
  const std::string gz = dir.file("empty.gz");
  // The file itself is not empty: it holds a gzip header, an empty deflate block and a trailer.
  // The reader learns that there are no contents only by decoding it.
  write_file(gz, gzip(""));
  Document *docs = nullptr;
  double *labels = nullptr;
  // Both start at -1 so that the zeros expected below prove that the reader set them.
  int32_t highest = -1, count = -1;
  EXPECT_EQ(ORVL_read_documents(gz.c_str(), &docs, &labels, &highest, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(highest, 0);
  EXPECT_EQ(ORVL_documents_isbinary(gz.c_str()), 0);
}

// ---- broken streams ----

const char *const kEndsEarly = "gzip stream ends early";
// Expected where bytes contradict the format, while kEndsEarly is expected where the bytes are
// right as far as they go but more should follow.
const char *const kNotGzip = "not a valid gzip stream";

struct Broken {
  const char *name;
  // Takes one complete gzip member and returns a damaged copy. It is a plain function pointer, so
  // the lambdas in the table cannot capture anything.
  std::string (*make)(const std::string &gz);
  const char *says;  // nullptr: either message, depending on what the damage decodes to
};

// The offsets follow the gzip layout: a 10-byte header with the magic in bytes 0 and 1 and the
// method in byte 2, the deflate data, then 4 bytes of CRC-32 and 4 bytes of content length.
// Cutting 4 bytes thus removes just the length, and cutting 6 also takes half of the check value.
// After a complete member only another member may follow, so even zero padding is refused.
const Broken kBroken[] = {
    {"the magic alone", [](const std::string &gz) { return gz.substr(0, 2); }, kEndsEarly},
    {"the gzip header alone", [](const std::string &gz) { return gz.substr(0, 10); }, kEndsEarly},
    {"cut in the middle", [](const std::string &gz) { return gz.substr(0, gz.size() / 2); },
     kEndsEarly},
    {"the length field cut", [](const std::string &gz) { return gz.substr(0, gz.size() - 4); },
     kEndsEarly},
    {"the last byte missing", [](const std::string &gz) { return gz.substr(0, gz.size() - 1); },
     kEndsEarly},
    {"the second member cut",
     [](const std::string &gz) { return gz + gz.substr(0, gz.size() - 6); }, kEndsEarly},
    {"an unknown compression method",
     [](const std::string &gz) {
       std::string s = gz;
       // Deflate is method 8, the one that gzip streams use.
       s[2] = 7;
       return s;
     },
     kNotGzip},
    {"a wrong check value",
     [](const std::string &gz) {
       std::string s = gz;
       // The first byte of the CRC-32. The data still inflates without trouble, so the damage can
       // show only once the trailer is compared.
       s[s.size() - 8] ^= 0x40;
       return s;
     },
     kNotGzip},
    {"a wrong length",
     [](const std::string &gz) {
       std::string s = gz;
       // The lowest byte of the length, stored least significant byte first, so the recorded
       // length is off by exactly one.
       s[s.size() - 4] ^= 0x01;
       return s;
     },
     kNotGzip},
    {"other bytes behind the stream", [](const std::string &gz) { return gz + "junk"; }, kNotGzip},
    {"zero bytes behind the stream",
     [](const std::string &gz) { return gz + std::string(8, '\0'); }, kNotGzip},
    {"a byte of the data changed",
     [](const std::string &gz) {
       std::string s = gz;
       // The middle lies in the deflate data. The changed byte may give an invalid code, contents
       // that fail the check value, or a stream that wants more input than there is, hence no
       // fixed message.
       s[s.size() / 2] ^= 0x5a;
       return s;
     },
     nullptr},
};

// The C++ API's buffer reads gzip'd bytes as their contents, as its path
// and descriptor reads do, and names a broken stream.
TEST(GzipInput, BufferIsReadAsItsContents) {
  Inputs in;
  for (const std::string &plain : {in.text_examples, in.binary_examples}) {
    SCOPED_TRACE(plain);
    const std::string content = read_file(plain);
    auto expected = tallow::read_examples_buffer(content);
    ASSERT_TRUE(expected.ok()) << expected.error().what();
    // The number of lines that Inputs generates; it rules out that two empty sets are compared
    // below.
    ASSERT_EQ(expected->size(), 400u);
    for (const std::string &bytes :
         {gzip(content), gzip_members(content, {1, content.size() / 2})}) {
      auto got = tallow::read_examples_buffer(bytes);
      ASSERT_TRUE(got.ok()) << got.error().what();
      ASSERT_EQ(got->size(), expected->size());
      EXPECT_EQ(got->highest_feature(), expected->highest_feature());
      for (std::size_t i = 0; i < got->size(); ++i) {
        const tallow::Example a = (*got)[i], b = (*expected)[i];
        EXPECT_EQ(a.label, b.label) << i;
        EXPECT_EQ(a.qid, b.qid) << i;
        EXPECT_EQ(a.cost, b.cost) << i;
        // An ASSERT, because the loop below indexes both lists up to the size of the first.
        ASSERT_EQ(a.pairs.size(), b.pairs.size()) << i;
        for (std::size_t k = 0; k < a.pairs.size(); ++k) {
          EXPECT_EQ(a.pairs[k].feature, b.pairs[k].feature) << i;
          EXPECT_EQ(a.pairs[k].value, b.pairs[k].value) << i;
        }
      }
    }
    const std::string gz = gzip(content);
    // The buffer reader hands the failure back as a value instead of ending the process, and its
    // message is the bare text, without the path that the file readers put in front.
    auto cut = tallow::read_examples_buffer(gz.substr(0, gz.size() / 2));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message, kEndsEarly);
    std::string unknown_method = gz;
    unknown_method[2] = 7;
    auto broken = tallow::read_examples_buffer(unknown_method);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message, kNotGzip);
  }
}

TEST(GzipInput, BrokenStreamsAreNamedAndEndWithStatusOne) {
  Inputs in;
  for (const std::string &plain : in.all()) {
    const std::string gz = gzip(read_file(plain), 9);
    for (const Broken &b : kBroken) {
      SCOPED_TRACE(plain + ", " + b.name);
      const std::string path = in.dir.file("broken.gz");
      write_file(path, b.make(gz));
      // A file reader that meets a broken stream ends the process, so the call runs under capture,
      // which returns the status and what was printed.
      const RunResult r =
          capture([&] { read_and_write_back(path, is_model(plain), in.dir.file("out")); });
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "");
      if (b.says != nullptr) {
        // The whole of the error output is compared, so a second message or a missing line end
        // fails too.
        EXPECT_EQ(r.err, path + ": " + b.says + "\n");
      } else {
        EXPECT_TRUE(r.err == path + ": " + kEndsEarly + "\n" ||
                    r.err == path + ": " + kNotGzip + "\n")
            << r.err;
      }
    }
  }
}

TEST(GzipInput, BrokenStreamFromAPipeIsNamed) {
  Inputs in;
  const std::string gz = in.dir.file("set.gz");
  // Keeps the first 700 bytes of the compressed set, which must be longer than that for the stream
  // to be cut at all.
  write_file(gz, gzip(read_file(in.text_examples)).substr(0, 700));
  const RunResult r = run_shell("cat " + shell_quoted(gz) + " | " +
                                shell_quoted(tallow_test::program_path("tallow_fit")) +
                                " /dev/stdin " + shell_quoted(in.dir.file("out.mod")) + " 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // A pipe has no file name of its own, so the message carries the path as it was given on the
  // command line.
  EXPECT_EQ(r.err, std::string("/dev/stdin: ") + kEndsEarly + "\n");
}

// ---- the byte source itself ----

TEST(GzipInput, ByteSourceGivesTheContentsToPeeksAndReadsOfAnySize) {
  std::string content;
  for (int i = 0; i < 20000; ++i)
    content += std::to_string(i * 7919 % 10007) + (i % 13 ? " " : "\n");
  // The members hold 5, 39995 and 1 bytes and then the rest. The first and third are far smaller
  // than most of the requests below, so a single peek or read has to run on across member ends.
  const std::string gz = gzip_members(content, {5, 40000, 40001});
  // The large piece offers the whole stream at once; pieces of 97 bytes break it at places
  // unrelated to where members, headers and trailers begin.
  for (std::size_t piece : {std::size_t(1) << 20, std::size_t(97)}) {
    for (std::size_t step : {std::size_t(1), std::size_t(333), std::size_t(65536)}) {
      SCOPED_TRACE("pipe pieces of " + std::to_string(piece) + ", reads of " +
                   std::to_string(step));
      PipeFeed feed(gz, piece);
      tallow::ByteSource source;
      ASSERT_FALSE(source.open(feed.path().c_str()));
      EXPECT_TRUE(source.compressed());
      // -1 means that the size is not known: how long the contents are shows only when they have
      // been decoded.
      EXPECT_EQ(source.remaining_size(), -1);
      // The first member holds only 5 bytes, so 300 can be had only by decoding into the second.
      // The peek must not consume, as the reads below still expect the content from its first
      // byte.
      ASSERT_GE(source.peek(300), 300u);
      EXPECT_EQ(std::string(source.peek_data(), 300), content.substr(0, 300));
      std::string got(content.size() + 10, '\0');
      std::size_t at = 0, n;
      while ((n = source.read(got.data() + at, step)) > 0) at += n;
      got.resize(at);
      EXPECT_FALSE(source.error());
      EXPECT_TRUE(got == content);
      // Counts bytes of the contents, not of the compressed stream.
      EXPECT_EQ(source.consumed(), content.size());
      EXPECT_TRUE(source.finish());
    }
  }
}

TEST(GzipInput, UncompressedInputIsNotTouched) {
  // A file of one byte, and one that begins with the first magic byte only.
  TempDir dir;
  // The gzip magic is 0x1f 0x8b, so the second string differs from it in its second byte. The
  // one-byte and empty files check that looking for two magic bytes copes with fewer.
  for (const std::string &content :
       {std::string("\x1f"), std::string("\x1f\x8a rest"), std::string("")}) {
    const std::string path = dir.file("plain");
    write_file(path, content);
    tallow::ByteSource source;
    ASSERT_FALSE(source.open(path.c_str()));
    EXPECT_FALSE(source.compressed());
    // A size of 0 tells nothing (the files of /proc have it): read to the end.
    EXPECT_EQ(source.remaining_size(), content.empty() ? -1 : static_cast<int64_t>(content.size()));
    // One byte more than the content, so that a surplus byte would show and the empty file is
    // still asked for something.
    std::string got(content.size() + 1, '\0');
    got.resize(source.read(got.data(), got.size()));
    EXPECT_EQ(got, content);
  }
}

}  // namespace
