// The binary example header test on arbitrary bytes, against the C library's
// own formatted input: the file is binary exactly when
// fscanf(f, "ORVL Binary Version %s", word) converts one word and
// strcmp(word, "V5.00") is 0. The test must also consume nothing, so that
// the reader behind it starts at the first byte.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "header_scan.h"

using namespace tallow_fuzz;

namespace {

struct Reference {
  bool binary = false;
  bool nul_in_word = false;  // the word holds a NUL byte, which ends it for strcmp
};

Reference reference(const uint8_t *data, std::size_t size) {
  Reference r;
  FILE *f = memory_stream(data, size);
  char *word = nullptr;
  int start = -1, end = -1;
  const int converted = std::fscanf(f, "ORVL Binary Version %n%ms%n", &start, &word, &end);
  if (converted == 1) {
    r.binary = std::strcmp(word, "V5.00") == 0;
    r.nul_in_word = std::memchr(data + start, 0, static_cast<std::size_t>(end - start)) != nullptr;
  }
  std::free(word);
  std::fclose(f);
  return r;
}

bool under_test(FILE *stream, uint64_t &consumed) {
  tallow::ByteSource source;
  source.attach(stream);
  const bool binary = tallow::is_binary_example_header(source);
  consumed = source.consumed();
  std::fclose(stream);
  return binary;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const Reference ref = reference(data, size);
  if (ref.nul_in_word && known("nul-version-word")) return 0;
  const bool expected = ref.binary;
  uint64_t consumed_stream = 0, consumed_file = 0;
  const bool from_stream = under_test(memory_stream(data, size), consumed_stream);
  const bool from_file = under_test(file_stream(data, size), consumed_file);
  FUZZ_CHECK(from_stream == expected, std::string("header test says ") +
                                          (from_stream ? "binary" : "text") +
                                          ", formatted input says otherwise");
  FUZZ_CHECK(from_file == from_stream, "a file and a stream differ");
  FUZZ_CHECK(consumed_stream == 0 && consumed_file == 0, "the header test consumed input");
  return 0;
}
