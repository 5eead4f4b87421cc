// The text model file: the writer's exact bytes, reading back through
// ORVL_read_model and ORVL_read_model_ascii, the header and version checks,
// the one message that does not end the process, and write failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fileio.h"
#include "test_support.h"

namespace {

using tallow_test::read_file;
using tallow_test::TempDir;
using tallow_test::write_file;
using Pairs = std::vector<std::pair<int32_t, float>>;

// TALLOW_FIXTURES has to be a string macro set by the build. The trailing slash matters, because
// the tests append bare file names to this.
const std::string kFixtures = std::string(TALLOW_FIXTURES) + "/text/";
// NaN compares unequal to itself, so tests that read one back use std::isnan or compare bits. The
// sign bit still shows in text: the writer prints this value as NaN and its negation as -NaN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const float kNaNf = std::numeric_limits<float>::quiet_NaN();
const float kInff = std::numeric_limits<float>::infinity();

// What a test wants in a model, in plain values. The defaults produce exactly the lines of
// kHeadTrainer, so tests that join the two break if a default changes without that text.
struct Settings {
  int32_t kernel_type = 0, param_d = 1;
  double param_g = 1.0, param_s = 0.0, param_r = 0.0;
  const char *param_u = "empty";
  int32_t highest = 0, docs = 0;
  double b = 0.0;
  std::vector<double> alphas;  // one per support vector
  // Must have the same length as alphas, since ModelInMemory indexes both with one counter. Pairs
  // with value zero are allowed here and are dropped on writing; a feature number of 0 would end
  // the list early.
  std::vector<Pairs> vectors;
};

// A Model that owns its arrays.
struct ModelInMemory {
  // The features pointers of docs lead into these inner buffers, so they must stay unchanged for
  // as long as model is used.
  std::vector<std::vector<FeaturePair>> lists;
  std::vector<Document> docs;
  std::vector<Document *> slots;
  std::vector<double> alphas;
  // A view with bare pointers into the vectors above, valid only while this object lives. Hand it
  // on by address; a copied ModelInMemory would carry a model that still points into the first
  // one.
  Model model;

  explicit ModelInMemory(const Settings &s) {
    // Besides clearing fields that are not set below, this puts a terminator at the end of
    // param_u, which the strncpy below relies on because it copies at most one byte less than the
    // array holds.
    std::memset(&model, 0, sizeof model);
    model.kernel.kernel_type = s.kernel_type;
    model.kernel.param_d = s.param_d;
    model.kernel.param_g = s.param_g;
    model.kernel.param_s = s.param_s;
    model.kernel.param_r = s.param_r;
    std::strncpy(model.kernel.param_u, s.param_u, sizeof model.kernel.param_u - 1);
    model.highest_feature = s.highest;
    model.doc_count = s.docs;
    model.b = s.b;
    // The count is one more than the number of vectors because slot 0 is unused: one vector gives
    // 2, none gives 1. The file stores this same number.
    model.sv_count = static_cast<int32_t>(s.vectors.size()) + 1;
    for (const Pairs &p : s.vectors) {
      std::vector<FeaturePair> list;
      for (const auto &f : p) list.push_back(FeaturePair{f.first, f.second});
      // Feature 0 marks the end of a list; no length is kept anywhere, so pairs_of and other
      // walkers depend on this entry.
      list.push_back(FeaturePair{0, 0.0f});
      lists.push_back(list);
    }
    // Sized once before any address is taken. Growing docs inside the loop could move its elements
    // and leave earlier slots pointing at freed storage.
    docs.resize(s.vectors.size());
    // Fills the unused slot 0 in both arrays, so vector i of the settings lands at index i + 1 in
    // slots and alphas alike.
    slots.push_back(nullptr);
    alphas.push_back(0.0);
    for (std::size_t i = 0; i < s.vectors.size(); ++i) {
      // Index -1 is also what expect_vector demands of a vector that was read. The squared norm is
      // not computed here, as the text holds only the coefficient and the pairs.
      docs[i] = Document{-1, 0, 1.0, 0.0, lists[i].data()};
      slots.push_back(&docs[i]);
      alphas.push_back(s.alphas[i]);
    }
    // Taken last, since each push_back above may reallocate and change what data() returns.
    model.support_vectors = slots.data();
    model.alphas = alphas.data();
  }
};

// Writes the settings to a temporary file and returns its bytes. A negative mode calls
// ORVL_write_model_ascii directly; any other goes through ORVL_write_model, so a test can compare
// the two routes. The return value is built before dir is destroyed.
std::string written(const Settings &s, int32_t mode = -1) {
  TempDir dir;
  ModelInMemory m(s);
  const std::string path = dir.file("m.mod");
  if (mode < 0) {
    ORVL_write_model_ascii(path.c_str(), &m.model);
  } else {
    ORVL_write_model(path.c_str(), &m.model, mode);
  }
  return read_file(path);
}

// The first seven lines, up to and including -u. There is no blank between "empty" and '#',
// because the reader takes everything before the '#' as the text and a blank would become part of
// it. Reading tests also use this as a valid start and append their own remaining lines.
const char kHeadTrainer[] =
    "Orvalinde Version V5.00\n"
    "0 # kernel type\n"
    "1 # kernel parameter -d \n"
    "1 # kernel parameter -g \n"
    "0 # kernel parameter -s \n"
    "0 # kernel parameter -r \n"
    "empty# kernel parameter -u \n";

// Begins with the blank that follows the number, so the number's text can be put straight in front
// of it.
const char kBLine[] =
    " # negative of threshold b (i.e. -b), each following line is a SV (starting with alpha*y)\n";

// One vector whose middle pair is 2:0, to show that zeros are left out, and a b of -0.0, to show
// that the line reads "0" and not "-0".
Settings trainer_like() {
  Settings s;
  s.highest = 3;
  s.docs = 5;
  s.b = -0.0;
  s.alphas = {1.0};
  s.vectors = {{{1, 0.5f}, {2, 0.0f}, {3, -2.0f}}};
  return s;
}

// Byte-for-byte comparison, including the blank that ends each support vector line and the count
// of 2 for a single vector.
TEST(TextModel, WritesTheTrainersModelExactly) {
  const std::string want = std::string(kHeadTrainer) +
                           "3 # highest feature index \n"
                           "5 # number of training documents \n"
                           "2 # number of support vectors plus 1 \n"
                           "0" +
                           kBLine + "1 1:0.5 3:-2 \n";
  EXPECT_EQ(written(trainer_like()), want);
  EXPECT_EQ(written(trainer_like(), 0), want);
  EXPECT_EQ(written(trainer_like(), 5), want) << "every mode but 1 writes text";
}

// Reals in the header and feature values have 8 significant digits, so 0.123456789 becomes
// 0.12345679, while coefficients have 32, enough to restore any double exactly. Both zeros are
// dropped but NaN is kept, a vector of only zeros still gets its line "-3 ", and pairs keep their
// given order, 99999999 before 100000.
TEST(TextModel, WritesEveryFieldWithItsFormat) {
  Settings s;
  s.kernel_type = 2;
  s.param_d = -3;
  s.param_g = 0.5;
  s.param_s = 1e-7;
  s.param_r = -2.25;
  s.param_u = "abc def";
  s.highest = 100;
  s.docs = 7;
  s.b = 0.123456789;
  s.alphas = {0.1, -3.0, 1.0 / 3.0};
  s.vectors = {{{2, 0.1f}, {50, -0.0f}, {60, kNaNf}, {70, 1e-5f}, {80, -kInff}},
               {{1, 0.0f}, {2, -0.0f}},
               {{99999999, -3.3f}, {100000, 1.0f / 3.0f}}};
  const std::string want =
      "Orvalinde Version V5.00\n"
      "2 # kernel type\n"
      "-3 # kernel parameter -d \n"
      "0.5 # kernel parameter -g \n"
      "1e-07 # kernel parameter -s \n"
      "-2.25 # kernel parameter -r \n"
      "abc def# kernel parameter -u \n"
      "100 # highest feature index \n"
      "7 # number of training documents \n"
      "4 # number of support vectors plus 1 \n"
      "0.12345679" +
      std::string(kBLine) +
      "0.10000000000000000555111512312578 2:0.1 60:NaN 70:9.9999997e-06 80:-Inf \n"
      "-3 \n"
      "0.33333333333333331482961625624739 99999999:-3.3 100000:0.33333334 \n";
  EXPECT_EQ(written(s), want);
}

struct OneLine {
  double b;
  const char *b_text;
};

// Covers both zeros, both signs of NaN, and the switch to exponent form: 123456789 has nine
// digits, so at eight it is rounded to 1.2345679e+08.
TEST(TextModel, ThresholdLine) {
  const OneLine cases[] = {{-0.0, "0"},
                           {0.0, "0"},
                           {kNaN, "NaN"},
                           {-kNaN, "-NaN"},
                           {1e300, "1e+300"},
                           {-1.5, "-1.5"},
                           {123456789.0, "1.2345679e+08"}};
  for (const OneLine &c : cases) {
    Settings s = trainer_like();
    s.b = c.b;
    const std::string text = written(s);
    // The newline in front and kBLine behind pin the number at both ends. Without the newline, a
    // search for "NaN" would also succeed in a line that holds "-NaN".
    EXPECT_NE(text.find(std::string("\n") + c.b_text + kBLine), std::string::npos)
        << c.b_text << "\n"
        << text;
  }
}

// With no vectors the count is still 1, and the file ends right after the threshold line.
TEST(TextModel, NoSupportVector) {
  Settings s;
  s.highest = 4;
  s.docs = 9;
  const std::string want = std::string(kHeadTrainer) +
                           "4 # highest feature index \n"
                           "9 # number of training documents \n"
                           "1 # number of support vectors plus 1 \n"
                           "0" +
                           kBLine;
  EXPECT_EQ(written(s), want);
}

// --- reading ------------------------------------------------------------

struct ReadModel {
  // Starts at -1 so that a result never assigned cannot pass for 0, the answer for a text model.
  int32_t result = -1;
  Model model;
};

// The model is zeroed first, so a field the reader leaves alone shows as 0 or null. Returning it
// by value copies the pointers to the arrays, not the arrays themselves.
ReadModel read_model(const std::string &path) {
  ReadModel r;
  std::memset(&r.model, 0, sizeof r.model);
  r.result = ORVL_read_model(path.c_str(), &r.model);
  return r;
}

// Stops at the first feature 0, so a zero feature in the middle of a list hides whatever stands
// after it.
Pairs pairs_of(const Document *d) {
  Pairs p;
  for (const FeaturePair *f = d->features; f->feature != 0; ++f)
    p.emplace_back(f->feature, f->value);
  return p;
}

// A product of two floats needs at most 48 bits and is therefore exact in long double. The total
// is rounded to double only once, by the caller, which lets norm_sq be compared for equality.
long double sum_of_squares(const Pairs &pairs) {
  long double s = 0.0L;
  for (const auto &p : pairs) s += static_cast<long double>(p.second) * p.second;
  return s;
}

// Checks one vector with exact comparisons; i counts from 1, as slot 0 is unused. NaN cannot be
// passed as a coefficient or value because it would never compare equal. A failed ASSERT leaves
// only this helper, and the calling test carries on.
void expect_vector(const Model &m, int i, double alpha, const Pairs &pairs,
                   const std::string &what) {
  ASSERT_NE(m.support_vectors, nullptr) << what;
  ASSERT_NE(m.support_vectors[i], nullptr) << what << " vector " << i;
  const Document *d = m.support_vectors[i];
  EXPECT_EQ(m.alphas[i], alpha) << what << " vector " << i;
  EXPECT_EQ(pairs_of(d), pairs) << what << " vector " << i;
  EXPECT_EQ(d->index, -1) << what << " vector " << i;
  // The file has no norm, so the reader must compute it from the pairs it kept; a pair that
  // appears twice counts twice.
  EXPECT_EQ(d->norm_sq, static_cast<double>(sum_of_squares(pairs))) << what << " vector " << i;
}

// Gives the double that survives being printed with the format and parsed again. With "%.8g",
// 0.123456789123 becomes 0.12345679, which is what a reader can recover.
double through(const char *format, double v) {
  char b[128];
  std::snprintf(b, sizeof b, format, v);
  return std::strtod(b, nullptr);
}

// Reads a stored file, then a copy of it with CR LF line ends. The second part shows that a stray
// carriage return ends up neither in the version word, nor in param_u, nor as an extra pair.
TEST(TextModel, ReadsTheTrainersFile) {
  ReadModel r = read_model(kFixtures + "two_examples.mod");
  EXPECT_EQ(r.result, 0) << "a text model file";
  const Model &m = r.model;
  EXPECT_EQ(m.kernel.kernel_type, 0);
  EXPECT_EQ(m.kernel.param_d, 1);
  EXPECT_EQ(m.kernel.param_g, 1.0);
  EXPECT_EQ(m.kernel.param_s, 0.0);
  EXPECT_EQ(m.kernel.param_r, 0.0);
  EXPECT_STREQ(m.kernel.param_u, "empty");
  EXPECT_EQ(m.highest_feature, 2);
  EXPECT_EQ(m.doc_count, 2);
  EXPECT_EQ(m.sv_count, 2);
  EXPECT_EQ(m.b, 0.0);
  expect_vector(m, 1, 1.0, {{1, 1.0f}, {2, -1.0f}}, "two_examples.mod");

  // The same file with carriage returns before its line ends reads the same.
  std::string crlf;
  for (char c : read_file(kFixtures + "two_examples.mod")) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  TempDir dir;
  write_file(dir.file("crlf.mod"), crlf);
  ReadModel c = read_model(dir.file("crlf.mod"));
  EXPECT_EQ(c.result, 0);
  EXPECT_STREQ(c.model.kernel.param_u, "empty");
  EXPECT_EQ(c.model.sv_count, 2);
  EXPECT_EQ(c.model.highest_feature, 2);
  expect_vector(c.model, 1, 1.0, {{1, 1.0f}, {2, -1.0f}}, "crlf.mod");
}

// Picks values at the edges: 5e-324 is the smallest positive double, 3.4028235e38f the largest
// float, 1e-40f a subnormal float. One vector is empty and one holds only zeros; both must come
// back as empty lists in their own places, or the later vectors would shift.
TEST(TextModel, RoundTrip) {
  Settings s;
  s.kernel_type = 1;
  s.param_d = 3;
  s.param_g = 0.123456789123;
  s.param_s = -1.0 / 7.0;
  s.param_r = 12345.6789012;
  s.param_u = "a b-c.d_e";
  s.highest = 400;
  s.docs = 1234;
  s.b = -2.0 / 3.0;
  s.alphas = {1.0 / 3.0, -0.1, 1e-300, 6.02214076e23, 5e-324};
  s.vectors = {{{1, 0.123456789f}, {2, 0.0f}, {3, -7.0f / 3.0f}},
               {},
               {{5, 0.0f}, {6, -0.0f}},
               {{399, 3.4028235e38f}, {400, 1e-40f}},
               {{7, 1.0f}}};
  TempDir dir;
  ModelInMemory m(s);
  ORVL_write_model(dir.file("m.mod").c_str(), &m.model, 0);
  ReadModel r = read_model(dir.file("m.mod"));
  EXPECT_EQ(r.result, 0);
  const Model &g = r.model;
  EXPECT_EQ(g.kernel.kernel_type, 1);
  EXPECT_EQ(g.kernel.param_d, 3);
  EXPECT_EQ(g.kernel.param_g, through("%.8g", s.param_g));
  EXPECT_EQ(g.kernel.param_s, through("%.8g", s.param_s));
  EXPECT_EQ(g.kernel.param_r, through("%.8g", s.param_r));
  EXPECT_STREQ(g.kernel.param_u, "a b-c.d_e");
  EXPECT_EQ(g.highest_feature, 400);
  EXPECT_EQ(g.doc_count, 1234);
  EXPECT_EQ(g.sv_count, 6);
  EXPECT_EQ(g.b, through("%.8g", s.b));
  // Parses as double and then narrows, which matters for the largest float: its eight digits,
  // 3.4028235e+38, lie slightly above it as a double, and narrowing rounds back to it.
  auto value = [](float v) { return static_cast<float>(through("%.8g", v)); };
  // Coefficients come back whole; values keep 8 significant digits; zeros are gone.
  expect_vector(g, 1, 1.0 / 3.0, {{1, value(0.123456789f)}, {3, value(-7.0f / 3.0f)}}, "rt");
  expect_vector(g, 2, -0.1, {}, "rt");
  expect_vector(g, 3, 1e-300, {}, "rt");
  expect_vector(g, 4, 6.02214076e23, {{399, value(3.4028235e38f)}, {400, value(1e-40f)}}, "rt");
  expect_vector(g, 5, 5e-324, {{7, 1.0f}}, "rt");
}

// A count of 1 means that no support vector line follows, so the reader must accept the end of the
// file right after the threshold line.
TEST(TextModel, ReadsNoSupportVector) {
  Settings s;
  s.highest = 4;
  s.docs = 9;
  s.b = 2.5;
  TempDir dir;
  ModelInMemory m(s);
  ORVL_write_model_ascii(dir.file("m.mod").c_str(), &m.model);
  ReadModel r = read_model(dir.file("m.mod"));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.model.sv_count, 1);
  EXPECT_EQ(r.model.b, 2.5);
  EXPECT_EQ(r.model.highest_feature, 4);
  EXPECT_EQ(r.model.doc_count, 9);
}

// A layout variant. Every text in kLooseFiles must describe the same model, since one set of
// expectations serves them all.
struct LooseFile {
  const char *name;
  std::string text;
};

// Blank lines, lines without comments, indentation, runs of blanks and tabs.
const LooseFile kLooseFiles[] = {
    {"blank lines and no comments",
     "Orvalinde Version V5.00\n"
     "1\n\n"
     "2 # kernel parameter -d \n"
     "\n\n"
     "  0.5\n"
     "-1e-3 # s\n"
     "\t7\n"
     "abc def # u\n"
     "10\n\n"
     "20\n"
     "3\n"
     "\n"
     "0.25\n"
     "\n\n"
     "  1.5 \t 1:0.5\t\t3:-1   \n"
     "-2 2:4\n"},
    {"tabs everywhere",
     "Orvalinde\tVersion\tV5.00\t\n"
     "1\t# kernel type\n"
     "2\t#\n"
     "0.5\t#\n"
     "-0.001\t#\n"
     "7\t#\n"
     "abc def #\n"
     "10\t#\n"
     "20\t#\n"
     "3\t#\n"
     "0.25\t#\n"
     "\t1.5\t1:0.5\t3:-1\t\n"
     "\t\t-2\t \t2:4 \t\n"},
    {"header words run together",
     "OrvalindeVersionV5.00\n"
     "1 # kernel type\n"
     "2 # kernel parameter -d \n"
     "5e-1 # kernel parameter -g \n"
     "-1E-3 # kernel parameter -s \n"
     "7.0 # kernel parameter -r \n"
     "abc def # kernel parameter -u \n"
     "10 # highest feature index \n"
     "20 # number of training documents \n"
     "3 # number of support vectors plus 1 \n"
     "0.25 # negative of threshold b\n"
     "1.5 1:0.5 3:-1 \n"
     "-2 2:4"},
    {"header across lines",
     "Orvalinde\nVersion\n V5.00   \n"
     "1\n2\n0.5\n-0.001\n7\nabc def #\n10\n20\n3\n0.25\n1.5 1:.5 3:-1.\n-2 2:4\n"},
};

// White space between the header words may be absent, tabs or newlines, and blank lines may
// separate fields. Numbers may also be written as .5, -1. or 5e-1, and the last line may lack its
// newline.
TEST(TextModel, ReadsLooseLayouts) {
  for (const LooseFile &f : kLooseFiles) {
    TempDir dir;
    write_file(dir.file("m.mod"), f.text);
    ReadModel r = read_model(dir.file("m.mod"));
    const Model &m = r.model;
    EXPECT_EQ(r.result, 0) << f.name;
    EXPECT_EQ(m.kernel.kernel_type, 1) << f.name;
    EXPECT_EQ(m.kernel.param_d, 2) << f.name;
    EXPECT_EQ(m.kernel.param_g, 0.5) << f.name;
    EXPECT_EQ(m.kernel.param_s, -1e-3) << f.name;
    EXPECT_EQ(m.kernel.param_r, 7.0) << f.name;
    // A blank before the '#' stays part of the text.
    EXPECT_STREQ(m.kernel.param_u, "abc def ") << f.name;
    EXPECT_EQ(m.highest_feature, 10) << f.name;
    EXPECT_EQ(m.doc_count, 20) << f.name;
    EXPECT_EQ(m.sv_count, 3) << f.name;
    EXPECT_EQ(m.b, 0.25) << f.name;
    expect_vector(m, 1, 1.5, {{1, 0.5f}, {3, -1.0f}}, f.name);
    expect_vector(m, 2, -2.0, {{2, 4.0f}}, f.name);
  }
}

// --- header and version -------------------------------------------------

const char kNotAModel[] = "Model file does not appear to be an Orvalinde model file!: ";
const char kVersionMismatch[] = "Version of model-file does not match version of orvl_apply!: ";

// A complete and valid remainder of a file, so that in the header cases only the first line can be
// the cause of a refusal.
const std::string kBody =
    "0 # kernel type\n1 # kernel parameter -d \n1 # kernel parameter -g \n0 # kernel parameter -s "
    "\n"
    "0 # kernel parameter -r \nempty# kernel parameter -u \n1 # highest feature index \n"
    "1 # number of training documents \n2 # number of support vectors plus 1 \n0 # b\n1 1:1 \n";

struct HeaderCase {
  std::string text;
  const char *message;
};

const std::vector<HeaderCase> kHeaderCases = {
    {"", kNotAModel},
    {"\n", kNotAModel},
    {"\nOrvalinde Version V5.00\n" + kBody, kNotAModel},
    {" Orvalinde Version V5.00\n" + kBody, kNotAModel},
    {"orvalinde Version V5.00\n" + kBody, kNotAModel},
    {"Orvalinde Versio V5.00\n" + kBody, kNotAModel},
    {"Orvalinde", kNotAModel},
    {"Orvalinde Version", kNotAModel},
    {"Orvalinde Version   \n", kNotAModel},
    {"ORVL Binary Version V5.00\n", kNotAModel},
    {"Orvalinde Version V5.0\n" + kBody, kVersionMismatch},
    {"Orvalinde Version V5.00x\n" + kBody, kVersionMismatch},
    {"Orvalinde Version V5.001\n" + kBody, kVersionMismatch},
    {"Orvalinde Version v5.00\n" + kBody, kVersionMismatch},
    {"Orvalinde Version V5.00-binar\n" + kBody, kVersionMismatch},
    {"Orvalinde Version " + std::string(300, 'V') + "\n" + kBody, kVersionMismatch},
    {"Orvalinde Version V5.00" + std::string(300, '0') + "\n" + kBody, kVersionMismatch},
};

class TextModelDeath : public ::testing::Test {
 protected:
  // In this style the child process starts the test program afresh and runs the test again up to
  // the death statement, instead of continuing from a bare fork. Set-up code in these tests
  // therefore runs in both processes.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TextModelDeath, HeaderAndVersionMessages) {
  for (const HeaderCase &c : kHeaderCases) {
    TempDir dir;
    write_file(dir.file("m.mod"), c.text);
    const std::string path = dir.file("m.mod");
    // EXPECT_EXIT matches against standard error, so this also fixes where the message goes. The
    // leading ^ demands that nothing is printed before it.
    EXPECT_EXIT(
        {
          Model m;
          ORVL_read_model(path.c_str(), &m);
        },
        ::testing::ExitedWithCode(1), std::string("^") + c.message)
        << c.text.substr(0, 40);
  }
}

// The path is constant, so parent and child agree on it and it can be part of the pattern. The
// system's reason after the colon is left unchecked, since its wording varies.
TEST_F(TextModelDeath, MissingFile) {
  const std::string path = "/nonexistent-tallow-test-dir/m.mod";
  EXPECT_EXIT(
      {
        Model m;
        ORVL_read_model(path.c_str(), &m);
      },
      ::testing::ExitedWithCode(1), "^" + path + ": ");
}

// On Linux /dev/full opens normally and then fails writes for lack of space, which reaches the
// error path after a successful open. The path in a missing directory fails at the open itself.
// Both must end with status 1 and name the file.
TEST_F(TextModelDeath, WriteFailures) {
  ModelInMemory m(trainer_like());
  EXPECT_EXIT(ORVL_write_model_ascii("/dev/full", &m.model), ::testing::ExitedWithCode(1),
              "^/dev/full: ");
  EXPECT_EXIT(ORVL_write_model("/dev/full", &m.model, 0), ::testing::ExitedWithCode(1),
              "^/dev/full: ");
  const std::string path = "/nonexistent-tallow-test-dir/m.mod";
  EXPECT_EXIT(ORVL_write_model(path.c_str(), &m.model, 0), ::testing::ExitedWithCode(1),
              "^" + path + ": ");
}

// --- the message that does not end the process --------------------------

// Runs f with standard output and standard error sent to files, and gives
// back what each received.
struct Output {
  std::string out, err;
};

// Works on descriptors 1 and 2 rather than on the streams, so stdio output and direct writes are
// both caught. f must return normally, because the descriptors are put back only after it. A gtest
// failure reported inside f also goes to the captured output.
template <class F>
Output redirected(F f) {
  TempDir dir;
  // Empties the buffers while they still lead to the real outputs; otherwise earlier text would be
  // flushed into the files and counted as f's.
  std::fflush(stdout);
  std::fflush(stderr);
  // Duplicates keep the real outputs open, since the dup2 calls below close whatever 1 and 2
  // referred to.
  const int saved_out = dup(1), saved_err = dup(2);
  const int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(out, 1);
  dup2(err, 2);
  f();
  // Must come before the descriptors are restored, or text still buffered by f would go to the
  // real outputs and be missing from the files.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(out);
  close(err);
  close(saved_out);
  close(saved_err);
  return Output{read_file(dir.file("out")), read_file(dir.file("err"))};
}

// Only a pair that fails to parse is reported, and each such pair gives one echo of its line on
// standard output and one message on standard error. Seven vectors are read and four of them have
// one bad pair each, so later lines also prove that reading resumed in the right place.
TEST(TextModel, BadPairIsReportedAndReadingGoesOn) {
  const std::string text =
      "Orvalinde Version V5.00\n0 # kernel type\n1 # kernel parameter -d \n1 # kernel parameter -g "
      "\n"
      "0 # kernel parameter -s \n0 # kernel parameter -r \nempty# kernel parameter -u \n"
      "9 # highest feature index \n4 # number of training documents \n"
      "8 # number of support vectors plus 1 \n0.5 # b\n"
      "1 1:0.5 x:2 3:0.25 \n"
      "2 2:0.75 5:x 6:1 \n"
      "3 7: \n"
      "4 8:2 \n"
      "5 9:-1 \n"
      // The value may stand apart from its colon; the next token then is the
      // value alone, which is no pair.
      "6 1: 2.5 \n"
      // Whatever follows the value inside its token is passed over.
      "7 3:0.25x 4:1 \n";
  TempDir dir;
  write_file(dir.file("m.mod"), text);
  ReadModel r;
  Output o = redirected([&] { r = read_model(dir.file("m.mod")); });
  EXPECT_EQ(r.result, 0);
  // The echoed line keeps its own newline and a second one is added, hence the empty line after
  // each.
  EXPECT_EQ(o.out,
            "LINE: 1 1:0.5 x:2 3:0.25 \n\n"
            "LINE: 2 2:0.75 5:x 6:1 \n\n"
            "LINE: 3 7: \n\n"
            "LINE: 6 1: 2.5 \n\n");
  const std::string line = "Parsing error while reading model!: ";
  ASSERT_GE(o.err.size(), 4 * line.size()) << o.err;
  // Walks the messages one by one: each must begin at the current position, and the position then
  // moves past the next newline. Ending exactly at the size proves that there is no fifth message.
  std::size_t at = 0;
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(o.err.substr(at, line.size()), line) << o.err;
    at = o.err.find('\n', at);
    ASSERT_NE(at, std::string::npos);
    ++at;
  }
  EXPECT_EQ(at, o.err.size()) << "four messages, nothing else: " << o.err;
  // "Success" is the C library's text for an error number of 0; it would show up if the message
  // were completed from errno when no system call had failed.
  EXPECT_EQ(o.err.find("Success"), std::string::npos) << o.err;
  // The pair still takes its place; what was not parsed keeps the numbers
  // parsed last in the same read.
  const Model &m = r.model;
  EXPECT_EQ(m.sv_count, 8);
  // x:2 parses neither part, so the entry repeats 1:0.5. In the next vector 5:x gives its feature
  // but not its value, so 5 is stored with the 0.75 before it.
  expect_vector(m, 1, 1.0, {{1, 0.5f}, {1, 0.5f}, {3, 0.25f}}, "bad pairs");
  expect_vector(m, 2, 2.0, {{2, 0.75f}, {5, 0.75f}, {6, 1.0f}}, "bad pairs");
  // The value is carried over from the previous line, whose last pair was 6:1, so 7: becomes 7:1.
  expect_vector(m, 3, 3.0, {{7, 1.0f}}, "bad pairs");
  expect_vector(m, 4, 4.0, {{8, 2.0f}}, "bad pairs");
  expect_vector(m, 5, 5.0, {{9, -1.0f}}, "bad pairs");
  // "1: 2.5" first parses as 1:2.5. The following token 2.5 then yields feature 2 and stops at the
  // point, so the value stays 2.5 and the entry is 2:2.5.
  expect_vector(m, 6, 6.0, {{1, 2.5f}, {2, 2.5f}}, "bad pairs");
  expect_vector(m, 7, 7.0, {{3, 0.25f}, {4, 1.0f}}, "bad pairs");
}

// Fields that a failed read leaves alone show these.
void preset(Model &m) {
  std::memset(&m, 0, sizeof m);
  m.kernel.kernel_type = 11;
  m.kernel.param_d = 12;
  m.kernel.param_g = 13.0;
  m.kernel.param_s = 14.0;
  m.kernel.param_r = 15.0;
  std::strcpy(m.kernel.param_u, "kept");
  m.highest_feature = 16;
  m.doc_count = 17;
  m.sv_count = 1;
  m.b = 18.0;
}

TEST(TextModel, HeaderFieldThatDoesNotParseKeepsItsContent) {
  // The kernel type does not parse, and neither do the four reads after it,
  // which start where it stopped; the -u text then takes the rest of that
  // line, and the later fields take the values of the lines that follow.
  const std::string text =
      "Orvalinde Version V5.00\n"
      "x # kernel type\n"
      "1 # kernel parameter -d \n"
      "2 # kernel parameter -g \n"
      "0 # kernel parameter -s \n"
      "0.5 # kernel parameter -r \n"
      "empty# kernel parameter -u \n";
  TempDir dir;
  write_file(dir.file("m.mod"), text);
  Model m;
  preset(m);
  Output o = redirected([&] { EXPECT_EQ(ORVL_read_model(dir.file("m.mod").c_str(), &m), 0); });
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(m.kernel.kernel_type, 11);
  EXPECT_EQ(m.kernel.param_d, 12);
  EXPECT_EQ(m.kernel.param_g, 13.0);
  EXPECT_EQ(m.kernel.param_s, 14.0);
  EXPECT_EQ(m.kernel.param_r, 15.0);
  EXPECT_STREQ(m.kernel.param_u, "x ");
  EXPECT_EQ(m.highest_feature, 1);
  EXPECT_EQ(m.doc_count, 2);
  // This comes from the -s line. A count of 0 asks for no vectors, so the last line of the text is
  // never taken for one.
  EXPECT_EQ(m.sv_count, 0);
  EXPECT_EQ(m.b, 0.5);
}

// Lines 2 to 11 as the C library's own fscanf reads them, with the formats
// of the file: the trusted reference for where each read stops.
void read_header_with_fscanf(const std::string &body, Model &m) {
  // fmemopen takes a non-const pointer, but mode "r" only reads from the buffer, so the cast does
  // not lead to a write.
  FILE *f = fmemopen(const_cast<char *>(body.data()), body.size(), "r");
  ASSERT_NE(f, nullptr);
  long l;
  auto integer = [&](int32_t &field) {
    // Goes through l because %ld needs a long, and assigns only on success. The suppressed skip
    // adds nothing to the return value. If nothing follows the number on its line, the skip fails
    // and the newline stays for the next read, where %ld and %lf pass over it as leading white
    // space.
    if (std::fscanf(f, "%ld%*[^\n]\n", &l) >= 1) field = static_cast<int32_t>(l);
  };
  auto real = [&](double &field) { std::fscanf(f, "%lf%*[^\n]\n", &field); };
  integer(m.kernel.kernel_type);
  integer(m.kernel.param_d);
  real(m.kernel.param_g);
  real(m.kernel.param_s);
  real(m.kernel.param_r);
  // Stores at most 49 characters and a terminator. Unlike the number formats, %[ does not skip
  // leading white space, so blanks left over by an earlier read become part of the text.
  std::fscanf(f, "%49[^#]%*[^\n]\n", m.kernel.param_u);
  integer(m.highest_feature);
  integer(m.doc_count);
  integer(m.sv_count);
  real(m.b);
  std::fclose(f);
}

// The ten header fields, the reals by their bits.
std::string fields(const Model &m) {
  auto real = [](double v) { return std::to_string(std::bit_cast<uint64_t>(v)) + " "; };
  return std::to_string(m.kernel.kernel_type) + " " + std::to_string(m.kernel.param_d) + " " +
         real(m.kernel.param_g) + real(m.kernel.param_s) + real(m.kernel.param_r) + "'" +
         m.kernel.param_u + "' " + std::to_string(m.highest_feature) + " " +
         std::to_string(m.doc_count) + " " + std::to_string(m.sv_count) + " " + real(m.b);
}

TEST(TextModel, HeaderReadsStopWhereFormattedInputStops) {
  // Each row puts one text in place of one line's value; the other lines
  // hold their values below.
  struct Row {
    int line;          // 2 to 11
    const char *text;  // the line's new content, its newline included
  };
  const Row rows[] = {
      {2, "0 # kernel type\n"},    // as written
      {2, "-x # kernel type\n"},   // the sign is consumed, x stops every read up to -u
      {2, "- 5 # kernel type\n"},  // the sign is consumed, -d reads 5
      {2, "-\n"},                  // the sign is consumed, -d reads its own line
      {3, "+\n"},
      {3, "0x10 # d\n"},  // %ld reads 0
      {4, "-.x # g\n"},   // %lf consumes "-."
      {4, ".\n"},
      {4, "in\n"},             // a broken-off word consumes the letter that breaks it
      {4, "infinitx5 # g\n"},  // ... so -s reads 5
      {4, "nax3 # g\n"},
      {4, "0xg5 # g\n"},  // "0x" without digits
      {4, "-0x\n"},
      {4, "nan # g\n"},
      {4, "0x1.8p1 # g\n"},
      {4, "1e+ # g\n"},
      {5, "-Inf # s\n"},
      {5, "1E+5x # s\n"},
      {5, "0x.p1 # s\n"},
      {6, "INFINITY # r\n"},
      {6, "infx # r\n"},
      {6, "+ # r\n"},  // -u then reads " ", which is refused (below)
      {8, "-x # highest\n"},
      {9, "+-5 # docs\n"},
      {11, "NaN # b\n"},
  };
  // (Negative values, so that no read that lands on another line than its
  // own takes a support vector count above 1.)
  const char *const lines[] = {"0 # k\n",    "1 # d\n",  "-2 # g\n", "-3 # s\n", "-4 # r\n",
                               "empty# u\n", "-5 # h\n", "-6 # n\n", "1 # sv\n", "7 # b\n"};
  TempDir dir;
  for (const Row &row : rows) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row.text);
    std::string body;
    for (int line = 2; line <= 11; ++line) body += line == row.line ? row.text : lines[line - 2];
    write_file(dir.file("m.mod"), "Orvalinde Version V5.00\n" + body);
    Model want;
    preset(want);
    read_header_with_fscanf(body, want);
    const std::string path = dir.file("m.mod");
    // Run under capture because a refused -u text ends with status 1 and a message. The fields
    // come back as printed text, to be compared with those of the fscanf read.
    const tallow_test::RunResult r = tallow_test::capture([&] {
      Model got;
      preset(got);
      ORVL_read_model(path.c_str(), &got);
      std::fputs(fields(got).c_str(), stdout);
    });
    // Reached by the row "+ # r": the sign is consumed, and the blank before '#' is all that -u
    // gets.
    if (std::isspace(static_cast<unsigned char>(want.kernel.param_u[0]))) {
      // A -u text that begins with a blank could never be written back.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, path + ": kernel parameter -u begins with whitespace\n");
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fields(want));
  }
}

// The writer shows values that are not finite as NaN, Inf and -Inf; the
// header reads take those as formatted input does, so they come back.
TEST(TextModel, HeaderValuesThatAreNotFiniteComeBack) {
  Settings s;
  s.param_g = -std::numeric_limits<double>::infinity();
  s.param_s = std::numeric_limits<double>::infinity();
  s.param_r = 0.5;
  s.b = kNaN;
  s.alphas = {2.0};
  s.vectors = {{{1, 1.0f}}};
  TempDir dir;
  write_file(dir.file("m.mod"), written(s));
  // Checks the written text before reading it, so a failure tells whether the writer or the reader
  // is at fault.
  EXPECT_NE(read_file(dir.file("m.mod"))
                .find("\n-Inf # kernel parameter -g \nInf # kernel parameter -s \n"),
            std::string::npos);
  Model m;
  preset(m);
  // An ASSERT, because the lines below index m.alphas, which is null until a read has filled it
  // in.
  ASSERT_EQ(ORVL_read_model(dir.file("m.mod").c_str(), &m), 0);
  EXPECT_EQ(m.kernel.param_g, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(m.kernel.param_s, std::numeric_limits<double>::infinity());
  EXPECT_EQ(m.kernel.param_r, 0.5);
  EXPECT_STREQ(m.kernel.param_u, "empty");
  EXPECT_EQ(m.sv_count, 2);
  EXPECT_TRUE(std::isnan(m.b));
  EXPECT_EQ(m.alphas[1], 2.0);
}

// Support vector lines read their numbers as the header lines do: NaN and
// Inf as the writer writes them, and the hexadecimal forms, whole.
TEST(TextModel, SupportVectorValuesThatAreNotFiniteOrHexComeBack) {
  Settings s;
  s.alphas = {kNaN, -std::numeric_limits<double>::infinity()};
  s.vectors = {{{1, kNaNf}, {2, kInff}}, {{3, -kInff}}};
  TempDir dir;
  write_file(dir.file("m.mod"), written(s));
  const std::string text = read_file(dir.file("m.mod"));
  EXPECT_NE(text.find("\nNaN 1:NaN 2:Inf \n-Inf 3:-Inf \n"), std::string::npos) << text;
  ReadModel r = read_model(dir.file("m.mod"));
  const Model &m = r.model;
  ASSERT_EQ(m.sv_count, 3);
  EXPECT_TRUE(std::isnan(m.alphas[1]));
  const Pairs first = pairs_of(m.support_vectors[1]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].first, 1);
  EXPECT_TRUE(std::isnan(first[0].second));
  EXPECT_EQ(first[1], std::make_pair(2, kInff));
  EXPECT_EQ(m.alphas[2], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(pairs_of(m.support_vectors[2]), (Pairs{{3, -kInff}}));

  // 0x1.8p1 is 1.5 times 2, so 3; 0x10 is 16; -0X.8P-1 is half of -0.5, so -0.25. A reader that
  // stopped at the x would get 0 for each.
  write_file(dir.file("hex.mod"), std::string(kHeadTrainer) +
                                      "3 # h\n1 # d\n2 # sv\n0 # b\n"
                                      "0x1.8p1 1:0x10 2:-0X.8P-1 3:infinity \n");
  ReadModel h = read_model(dir.file("hex.mod"));
  expect_vector(h.model, 1, 3.0, {{1, 16.0f}, {2, -0.25f}, {3, kInff}}, "hexadecimal");
}

// Damage that the programs and the C++ API refuse, the C interface reads as
// the format defines it: the coefficient is the number the first token
// begins with, a feature 0 ends the list, pairs stay in the order they
// stand, and what follows the last support vector is not read.
TEST(TextModel, DamagedSupportVectorLinesAreReadAsTheFormatDefines) {
  struct Case {
    const char *name;
    std::string sv_lines;
    double alpha;
    Pairs pairs;
  } cases[] = {
      {"no coefficient", "1:1 2:-1 \n", 1.0, {{2, -1.0f}}},
      {"feature 0", "1 0:1 1:1 \n", 1.0, {}},
      {"out of order", "1 2:1 1:1 \n", 1.0, {{2, 1.0f}, {1, 1.0f}}},
      {"a feature twice", "1 1:1 1:2 \n", 1.0, {{1, 1.0f}, {1, 2.0f}}},
      {"lines after the last", "2 1:1 \n\n7 7:7 \nwhatever\n", 2.0, {{1, 1.0f}}},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("m.mod"),
               std::string(kHeadTrainer) + "3 # h\n1 # d\n2 # sv\n0 # b\n" + c.sv_lines);
    ReadModel r;
    Output o = redirected([&] { r = read_model(dir.file("m.mod")); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.model.sv_count, 2);
    EXPECT_EQ(r.model.alphas[1], c.alpha);
    EXPECT_EQ(pairs_of(r.model.support_vectors[1]), c.pairs);
  }
  // A support vector count of 0: no support vectors.
  write_file(dir.file("none.mod"), std::string(kHeadTrainer) + "3 # h\n1 # d\n0 # sv\n0 # b\n");
  ReadModel none = read_model(dir.file("none.mod"));
  EXPECT_EQ(none.result, 0);
  EXPECT_EQ(none.model.sv_count, 0);
}

// Calls the body reader directly. The caller has to consume the version line and supply both
// arrays, with room for every index below the count in the file; 8 slots cover the 3 used here.
TEST(TextModel, BodyReaderOnAnOpenStream) {
  const std::string text =
      "Orvalinde Version V5.00\n3 # kernel type\n4 # d\n0.5 # g\n0.25 # s\n-1 # r\nxyz# u\n"
      "12 # highest\n3 # docs\n3 # sv\n-0.5 # b\n"
      "0.5 1:1 2:2 3:3 4:4 \n"
      "-1.5  10:1   11:-1 12:0.5\n";
  TempDir dir;
  write_file(dir.file("m.mod"), text);
  FILE *f = std::fopen(dir.file("m.mod").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char header[64];
  // Moves the stream past the version line. The buffer must hold the whole line, as fgets would
  // otherwise stop inside it and the body would begin in the wrong place; this one takes 24
  // characters.
  ASSERT_NE(std::fgets(header, sizeof header, f), nullptr);
  Model m;
  std::memset(&m, 0, sizeof m);
  std::vector<Document *> slots(8, nullptr);
  std::vector<double> alphas(8, 0.0);
  m.support_vectors = slots.data();
  m.alphas = alphas.data();
  // A pair limit of 2: the rest of a line is passed over without a message.
  Output o = redirected([&] { ORVL_read_model_ascii(f, &m, 2, 200); });
  std::fclose(f);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(m.kernel.kernel_type, 3);
  EXPECT_EQ(m.kernel.param_d, 4);
  EXPECT_EQ(m.kernel.param_g, 0.5);
  EXPECT_EQ(m.kernel.param_s, 0.25);
  EXPECT_EQ(m.kernel.param_r, -1.0);
  EXPECT_STREQ(m.kernel.param_u, "xyz");
  EXPECT_EQ(m.highest_feature, 12);
  EXPECT_EQ(m.doc_count, 3);
  EXPECT_EQ(m.sv_count, 3);
  EXPECT_EQ(m.b, -0.5);
  expect_vector(m, 1, 0.5, {{1, 1.0f}, {2, 2.0f}}, "stream");
  expect_vector(m, 2, -1.5, {{10, 1.0f}, {11, -1.0f}}, "stream");
}

}  // namespace
