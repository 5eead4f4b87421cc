// The header tests: which first lines make a binary example file (for the
// predicate and for the form that the example reader chooses) and which make
// a binary or text model file, and what a missing file gives.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fileio.h"
#include "records.h"
#include "test_support.h"

namespace {

using tallow_test::binary_model_body;
using tallow_test::read_file;
using tallow_test::TempDir;
using tallow_test::write_file;

using tallow_test::f32;
using tallow_test::f64;
using tallow_test::i32;
using tallow_test::le;

using tallow_test::regex_escape;

// A pattern for standard error that begins with "<path>: ".
std::string starts_with_path(const std::string &path) {
  // The caret ties the match to the start of the output. EXPECT_EXIT searches for the pattern
  // anywhere, so without it a path behind other text would pass too.
  std::string out = "^";
  out += regex_escape(path);
  out += ": ";
  return out;
}

// Runs fn in a child process with standard output and standard error
// joined; the status is 100 + what fn returned, the exit status when the
// library ended the process, or -1 for a signal.
struct Child {
  int status;
  std::string output;
};

template <typename F>
Child in_child(F fn) {
  // The child inherits a copy of the stdio buffers. Text still pending here would be flushed by
  // the child below and land in the pipe as if fn had printed it.
  std::fflush(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {-2, "pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    // If the library calls exit inside fn, the lines below are not reached and its own status
    // stands. The offset of 100 keeps the two apart: a reader that returns 1 gives 101, while an
    // exit with 1 gives 1.
    const int result = fn();
    // _exit writes out no stdio buffers, so what fn printed must be flushed by hand first.
    std::fflush(nullptr);
    _exit(100 + result);
  }
  // read reports the end of the pipe once no process holds a write end open, so the parent must
  // give up its own or the loop below would not finish.
  close(fds[1]);
  Child child{-1, ""};
  char buf[4096];
  ssize_t n;
  // The pipe is drained before the wait. In the other order, a child that prints more than the
  // pipe holds would block in write while the parent blocks in waitpid.
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    child.output.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return child;
}

// ---- example files ----

// What follows the header line of the two-example set: count, pair counts
// (3 and 1), labels 1 and -1, qids 0 and 7, costs 1 and 2.5, the lists.
std::string example_body() {
  // The parts take 4 + 8 + 16 + 8 + 16 bytes and four pairs of 8, together 84. The first list is
  // 1:0.5, 3:2.0 and a terminator with feature 0; the second is a terminator alone, which is why
  // its pair count is 1 and not 0.
  return i32(2) + i32(3) + i32(1) + f64(1.0) + f64(-1.0) + i32(0) + i32(7) + f64(1.0) + f64(2.5) +
         i32(1) + f32(0.5f) + i32(3) + f32(2.0f) + i32(0) + f32(0.0f) + i32(0) + f32(0.0f);
}

// In the child, binary ends with status 101 and text_empty with 100. The two error kinds both end
// with 1 and are told apart by what they print.
enum class Reading {
  binary,          // read as binary: the two examples come back
  text_empty,      // read as text: no examples
  text_error,      // read as text: the text reader stops at the first line
  binary_corrupt,  // read as binary: the bytes behind the skipped line are no set
};

struct ExampleHeaderCase {
  const char *name;
  std::string first;  // the bytes before the body
  bool body;          // whether the body follows
  // Kept apart from reading because the two can differ: a first line of 200 bytes satisfies the
  // predicate, yet the reader then finds a corrupt set.
  int predicate;      // ORVL_documents_isbinary
  Reading reading;
  const char *text_message;  // for text_error: what the text reader prints
};

std::string padded(const std::string &start, std::size_t length, char fill) {
  std::string s = start;
  s.resize(length, fill);
  return s;
}

// The reader skips bytes up to a newline, but at most 199, and the rows stand on both sides of
// that limit. With 198 bytes and a newline the body follows at once. With 199 bytes and a newline,
// the newline is left over and becomes the first byte of the count: 0A 02 00 00 reads as 522
// instead of 2.
std::vector<ExampleHeaderCase> example_cases() {
  const std::string base = "ORVL Binary Version V5.00";
  // Expected in every text_error row but the one with a leading newline: the text reader takes the
  // refused header for an example line and finds no label in it.
  const char *label_msg = "Line must start with label or 0!!!";
  // The predicate accepts newlines between the words, but the reader's skip ends at the first one,
  // so "Bina" becomes the count 1634625858. Strings with a NUL inside are given a length, because
  // a plain literal would end at the NUL: 27 is 24 characters, the NUL, "0" and the newline.
  // Literals are split where the next character would otherwise join the escape.
  return {
      {"single blanks", base + "\n", true, 1, Reading::binary, nullptr},
      {"tabs", "ORVL\tBinary\tVersion\tV5.00\n", true, 1, Reading::binary, nullptr},
      {"runs of whitespace", "ORVL  \t Binary \t\t Version   V5.00\n", true, 1, Reading::binary,
       nullptr},
      {"no whitespace at all", "ORVLBinaryVersionV5.00\n", true, 1, Reading::binary, nullptr},
      {"vertical tab, form feed, carriage return", "ORVL\vBinary\fVersion\rV5.00\n", true, 1,
       Reading::binary, nullptr},
      {"carriage return before the newline", base + "\r\n", true, 1, Reading::binary, nullptr},
      {"blanks before the newline", base + " \t \n", true, 1, Reading::binary, nullptr},
      {"further words", base + " written by a converter, 2 sets\n", true, 1, Reading::binary,
       nullptr},
      {"first line of 199 bytes", padded(base + " ", 198, 'x') + "\n", true, 1, Reading::binary,
       nullptr},
      {"199 bytes without a newline", padded(base + " ", 199, 'x'), true, 1, Reading::binary,
       nullptr},
      {"first line of 200 bytes", padded(base + " ", 199, 'x') + "\n", true, 1,
       Reading::binary_corrupt, nullptr},
      {"newlines between the words", "ORVL\nBinary\nVersion\nV5.00\n", true, 1,
       Reading::binary_corrupt, nullptr},
      {"newline before the version word", "ORVL Binary Version\nV5.00\n", true, 1,
       Reading::binary_corrupt, nullptr},
      {"header alone, no newline", base, false, 1, Reading::binary_corrupt, nullptr},
      {"header line alone", base + "\n", false, 1, Reading::binary_corrupt, nullptr},
      {"version V5.001", "ORVL Binary Version V5.001\n", true, 0, Reading::text_error, label_msg},
      {"version V5.0", "ORVL Binary Version V5.0\n", true, 0, Reading::text_error, label_msg},
      {"version V4.00", "ORVL Binary Version V4.00\n", true, 0, Reading::text_error, label_msg},
      {"version V5.00x", "ORVL Binary Version V5.00x\n", true, 0, Reading::text_error, label_msg},
      {"version word of 300 characters", "ORVL Binary Version " + std::string(300, 'V') + "\n",
       true, 0, Reading::text_error, label_msg},
      {"300 characters that begin with V5.00",
       "ORVL Binary Version " + padded("V5.00", 300, '0') + "\n", true, 0, Reading::text_error,
       label_msg},
      {"Versions", "ORVL Binary Versions V5.00\n", true, 0, Reading::text_error, label_msg},
      {"lower case", "orvl binary version V5.00\n", true, 0, Reading::text_error, label_msg},
      {"byte 0xA0 between the words",
       "ORVL\xA0"
       "Binary Version V5.00\n",
       true, 0, Reading::text_error, label_msg},
      {"no version word", "ORVL Binary Version", false, 0, Reading::text_error, label_msg},
      {"no version word, blank", "ORVL Binary Version \n", false, 0, Reading::text_error,
       label_msg},
      {"leading blank", " " + base + "\n", true, 0, Reading::text_error, label_msg},
      {"leading tab", "\t" + base + "\n", true, 0, Reading::text_error, label_msg},
      {"leading carriage return", "\r" + base + "\n", true, 0, Reading::text_error, label_msg},
      {"leading newline", "\n" + base + "\n", true, 0, Reading::text_error,
       "Parsing error in line 0!"},
      {"empty file", "", false, 0, Reading::text_empty, nullptr},
      // A NUL ends the version word's text; the rest of the word is not compared.
      {"NUL behind the version word", base + std::string("\0 more\n", 7), true, 1, Reading::binary,
       nullptr},
      {"NUL and a long word behind the version", base + '\0' + std::string(300, 'x') + "\n", true,
       1, Reading::binary_corrupt, nullptr},
      {"NUL inside the version word",
       std::string("ORVL Binary Version V5.0\0"
                   "0\n",
                   27),
       true, 0, Reading::text_error, label_msg},
  };
}

// Each case goes through the predicate, then through the reader in a child process. Where the
// reader should come back, it runs once more in this process so that its results can be checked.
TEST(BinaryExampleHeader, PredicateAndReaderAgreeOnEveryHeader) {
  TempDir dir;
  int n = 0;
  for (const ExampleHeaderCase &c : example_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("case" + std::to_string(n++) + ".dat");
    write_file(path, c.first + (c.body ? example_body() : ""));
    EXPECT_EQ(ORVL_documents_isbinary(path.c_str()), c.predicate);

    Document *docs = nullptr;
    double *labels = nullptr;
    // No case expects -1, so an output that the reader leaves untouched is noticed.
    int32_t highest = -1, count = -1;
    // The child fills its own copy of these variables, and the ones here keep their values. The
    // second call below is what sets them for the checks.
    const Child child = in_child(
        [&] { return ORVL_read_documents(path.c_str(), &docs, &labels, &highest, &count); });
    switch (c.reading) {
      case Reading::binary: {
        // Fatal, because the next call runs in this process: a reader that exits would take the
        // whole test program with it.
        ASSERT_EQ(child.status, 101) << child.output;
        EXPECT_EQ(child.output, "");
        EXPECT_EQ(ORVL_read_documents(path.c_str(), &docs, &labels, &highest, &count), 1);
        ASSERT_EQ(count, 2);
        EXPECT_EQ(highest, 3);
        EXPECT_EQ(labels[0], 1.0);
        EXPECT_EQ(labels[1], -1.0);
        EXPECT_EQ(docs[1].qid, 7);
        EXPECT_EQ(docs[1].cost, 2.5);
        // The body stores no norm, so the value comes from the list: 0.5 * 0.5 + 2.0 * 2.0 = 4.25.
        EXPECT_EQ(docs[0].norm_sq, 4.25);
        EXPECT_EQ(docs[0].features[1].feature, 3);
        EXPECT_EQ(docs[1].features[0].feature, 0);
        break;
      }
      case Reading::text_empty:
        ASSERT_EQ(child.status, 100) << child.output;
        EXPECT_EQ(ORVL_read_documents(path.c_str(), &docs, &labels, &highest, &count), 0);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(highest, 0);
        break;
      case Reading::text_error:
        EXPECT_EQ(child.status, 1) << child.output;
        EXPECT_NE(child.output.find(c.text_message), std::string::npos) << child.output;
        break;
      // rfind with position 0 tests for a prefix. A count such as 1634625858 has to be reported as
      // bad content under the file's name, and not show up as a failed allocation.
      case Reading::binary_corrupt:
        EXPECT_EQ(child.status, 1) << child.output;
        EXPECT_EQ(child.output.rfind(path + ": ", 0), 0u) << child.output;
        EXPECT_EQ(child.output.find("Out of memory"), std::string::npos) << child.output;
        break;
    }
  }
}

TEST(BinaryExampleHeader, BinaryReaderSkipsAnyFirstLineUnchecked) {
  // The binary reader itself does not test the header: it skips one line.
  TempDir dir;
  struct Case {
    const char *name;
    std::string first;
  };
  // The last two rows meet the limit of the skip: 198 characters and a newline are 199 bytes, and
  // 199 bytes without a newline end the skip by their number alone. The body begins at offset 199
  // in both. An empty line costs a single byte.
  const std::vector<Case> cases = {
      {"another version", "ORVL Binary Version V4.00\n"},
      {"any text", "an example set of two\n"},
      {"an empty line", "\n"},
      {"198 characters", std::string(198, '#') + "\n"},
      {"199 bytes without a newline", std::string(199, 'z')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("first.bin");
    write_file(path, c.first + example_body());
    Document *docs = nullptr;
    double *labels = nullptr;
    int32_t highest = -1, count = -1;
    // The lambda returns 0 whatever was read, so status 100 means just that the reader came back
    // without ending the process.
    const Child child = in_child([&] {
      ORVL_read_documents_binary(path.c_str(), &docs, &labels, &highest, &count);
      return 0;
    });
    ASSERT_EQ(child.status, 100) << child.output;
    ORVL_read_documents_binary(path.c_str(), &docs, &labels, &highest, &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(highest, 3);
    EXPECT_EQ(labels[1], -1.0);
    EXPECT_EQ(docs[1].qid, 7);
  }
}

// ---- model files ----

std::string text_model_body() {
  // Drops the fixture's own first line, so that each case can put its header in front of the same
  // body.
  const std::string fixture = read_file(std::string(TALLOW_FIXTURES) + "/binary/model.txt");
  return fixture.substr(fixture.find('\n') + 1);
}

// Both refusals end with status 1 and differ in their message: not_a_model if the first two words
// do not match or no version word follows, version if that word is another one.
enum class ModelReading { binary, text, not_a_model, version };

struct ModelHeaderCase {
  const char *name;
  std::string first;
  enum { none, binary_body, text_body } body;
  ModelReading reading;
  // Stored low byte first, 10 makes the body begin with 0A, a newline byte. A reader that passes
  // over whitespace behind the header would swallow it and shift all later fields by one byte.
  int32_t kernel_type = 10;
};

std::vector<ModelHeaderCase> model_cases() {
  const std::string base = "Orvalinde Version V5.00-binary";
  using M = ModelReading;
  using C = ModelHeaderCase;
  // Unlike in the example files, newlines between the words do no harm here: the reader goes on to
  // the end of the line that holds the version word, even with 5000 bytes behind a NUL. Kernel
  // types 13 and 32 put a carriage return or a blank right behind that line. "Versionx" is taken
  // as "Version" and the version word "x", hence version and not not_a_model.
  return {
      {"single blanks", base + "\n", C::binary_body, M::binary},
      {"single blanks, kernel type 0", base + "\n", C::binary_body, M::binary, 0},
      {"single blanks, kernel type 32", base + "\n", C::binary_body, M::binary, 32},
      {"tabs", "Orvalinde\tVersion\tV5.00-binary\n", C::binary_body, M::binary},
      {"newlines between the words", "Orvalinde\nVersion\nV5.00-binary\n", C::binary_body,
       M::binary},
      {"carriage return and newline", base + "\r\n", C::binary_body, M::binary},
      {"carriage return and newline, kernel type 13", base + "\r\n", C::binary_body, M::binary, 13},
      {"blanks before the newline", base + " \t \n", C::binary_body, M::binary},
      {"no whitespace between the words", "OrvalindeVersionV5.00-binary\n", C::binary_body,
       M::binary},
      {"text form", "Orvalinde Version V5.00\n", C::text_body, M::text},
      {"text form, tabs and CR-LF", "Orvalinde\tVersion\tV5.00\r\n", C::text_body, M::text},
      {"version V5.001", "Orvalinde Version V5.001\n", C::binary_body, M::version},
      {"version V5.0", "Orvalinde Version V5.0\n", C::binary_body, M::version},
      {"version V5.0-binary", "Orvalinde Version V5.0-binary\n", C::binary_body, M::version},
      {"version V5.00-binar", "Orvalinde Version V5.00-binar\n", C::binary_body, M::version},
      {"version V5.00-binaryx", "Orvalinde Version V5.00-binaryx\n", C::binary_body, M::version},
      {"version word of 300 characters", "Orvalinde Version " + std::string(300, 'V') + "\n",
       C::binary_body, M::version},
      {"300 characters that begin with the binary word",
       "Orvalinde Version " + padded("V5.00-binary", 300, 'y') + "\n", C::binary_body, M::version},
      {"Versionx", "Orvalinde Versionx V5.00-binary\n", C::binary_body, M::version},
      {"leading blank", " " + base + "\n", C::binary_body, M::not_a_model},
      {"leading newline", "\n" + base + "\n", C::binary_body, M::not_a_model},
      {"lower case", "orvalinde Version V5.00-binary\n", C::binary_body, M::not_a_model},
      {"Versio", "Orvalinde Versio V5.00-binary\n", C::binary_body, M::not_a_model},
      {"no version word", "Orvalinde Version", C::none, M::not_a_model},
      {"no version word, newline", "Orvalinde Version \n", C::none, M::not_a_model},
      {"example file header", "ORVL Binary Version V5.00\n", C::none, M::not_a_model},
      {"empty file", "", C::none, M::not_a_model},
      // A NUL ends the version word's text; the rest of the word is passed over.
      {"NUL behind the binary word", base + std::string("\0tail\n", 6), C::binary_body, M::binary},
      {"NUL and a long word behind the binary word, CR-LF",
       base + '\0' + std::string(5000, 'y') + "\r\n", C::binary_body, M::binary, 13},
      {"NUL and a long word behind the text word",
       "Orvalinde Version V5.00" + std::string(1, '\0') + std::string(300, 'z') + " \n",
       C::text_body, M::text},
      {"NUL inside the binary word", std::string("Orvalinde Version V5.00-bin\0ary\n", 32),
       C::binary_body, M::version},
  };
}

TEST(BinaryModelHeader, ReaderChoosesTheFormOrRefusesTheFile) {
  TempDir dir;
  int n = 0;
  for (const ModelHeaderCase &c : model_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("case" + std::to_string(n++) + ".mod");
    std::string content = c.first;
    if (c.body == ModelHeaderCase::binary_body) content += binary_model_body(c.kernel_type);
    if (c.body == ModelHeaderCase::text_body) content += text_model_body();
    write_file(path, content);
    Model m;
    std::memset(&m, 0, sizeof m);
    // The child run leaves m as it was; the second call in the success cases fills it.
    const Child child = in_child([&] { return ORVL_read_model(path.c_str(), &m); });
    switch (c.reading) {
      case ModelReading::binary:
        ASSERT_EQ(child.status, 101) << child.output;
        ASSERT_EQ(ORVL_read_model(path.c_str(), &m), 1);
        EXPECT_EQ(m.kernel.kernel_type, c.kernel_type);
        EXPECT_EQ(m.kernel.param_d, 3);
        EXPECT_STREQ(m.kernel.param_u, "lin");
        EXPECT_EQ(m.highest_feature, 9);
        EXPECT_EQ(m.doc_count, 4);
        // Fatal, because slot 1 is read below. The count includes slot 0, so 2 means one support
        // vector.
        ASSERT_EQ(m.sv_count, 2);
        EXPECT_EQ(m.b, -0.75);
        EXPECT_EQ(m.alphas[1], 2.0);
        EXPECT_EQ(m.support_vectors[1]->norm_sq, 5.0);
        EXPECT_EQ(m.support_vectors[1]->features[1].feature, 9);
        EXPECT_EQ(m.support_vectors[1]->features[2].feature, 0);
        break;
      case ModelReading::text:
        ASSERT_EQ(child.status, 100) << child.output;
        ASSERT_EQ(ORVL_read_model(path.c_str(), &m), 0);
        EXPECT_EQ(m.kernel.kernel_type, 2);
        EXPECT_STREQ(m.kernel.param_u, "a b+c");
        EXPECT_EQ(m.sv_count, 5);
        EXPECT_EQ(m.b, 0.123);
        break;
      case ModelReading::not_a_model:
        EXPECT_EQ(child.status, 1) << child.output;
        EXPECT_EQ(
            child.output.rfind("Model file does not appear to be an Orvalinde model file!: ", 0),
            0u)
            << child.output;
        break;
      case ModelReading::version:
        EXPECT_EQ(child.status, 1) << child.output;
        EXPECT_EQ(
            child.output.rfind("Version of model-file does not match version of orvl_apply!: ", 0),
            0u)
            << child.output;
        break;
    }
  }
}

// ---- missing files ----

TEST(BinaryHeaderDeathTest, MissingFileIsReportedWithItsName) {
  TempDir dir;
  // The directory exists, but nothing creates the file. The blanks in the name check that the
  // message carries the path whole.
  const std::string path = dir.file("no such file.bin");
  Document *docs = nullptr;
  double *labels = nullptr;
  int32_t highest = 0, count = 0;
  Model m;
  std::memset(&m, 0, sizeof m);
  // The predicate does not answer 0 for a missing file.
  EXPECT_EXIT(
      {
        int answer = ORVL_documents_isbinary(path.c_str());
        std::fprintf(stderr, "predicate answered %d\n", answer);
        std::exit(100);
      },
      ::testing::ExitedWithCode(1), starts_with_path(path));
  // EXPECT_EXIT runs the call in a child process and fails if it returns, so a reader that merely
  // gives back an error result does not pass.
  EXPECT_EXIT(ORVL_read_documents(path.c_str(), &docs, &labels, &highest, &count),
              ::testing::ExitedWithCode(1), starts_with_path(path));
  EXPECT_EXIT(ORVL_read_documents_binary(path.c_str(), &docs, &labels, &highest, &count),
              ::testing::ExitedWithCode(1), starts_with_path(path));
  EXPECT_EXIT(ORVL_read_model(path.c_str(), &m), ::testing::ExitedWithCode(1),
              starts_with_path(path));
  // The trainer, too, names the file and prints nothing else.
  auto r = tallow_test::run_program("tallow_fit", {path, dir.file("out.mod"), "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(path + ": ", 0), 0u) << r.err;
}

}  // namespace
