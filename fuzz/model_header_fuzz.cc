// The model header on arbitrary bytes. The words and the version word must
// be what fscanf(f, "Orvalinde Version %s") finds, the version compared as
// strcmp compares it; the body must start behind the whitespace that follows
// the word, up to and including the first newline and no further; and
// read_model must give the not-a-model message, the version message or go
// on to a body reader exactly as these say.
#include <cstdlib>
#include <cstring>
#include <string>

#include "either_form_model.h"
#include "fuzz_support.h"
#include "header_scan.h"

using namespace tallow_fuzz;

namespace {

constexpr const char *kNotAModel = "Model file does not appear to be an Orvalinde model file!";
constexpr const char *kBadVersion = "Version of model-file does not match version of orvl_apply!";

struct Reference {
  bool matched = false;
  std::string word;                // as strcmp sees it: up to its first NUL
  std::size_t start = 0, end = 0;  // the whole word
  std::size_t body = 0;            // where the body starts
};

Reference reference(const uint8_t *data, std::size_t size) {
  Reference r;
  FILE *f = memory_stream(data, size);
  char *word = nullptr;
  int start = -1, end = -1;
  if (std::fscanf(f, "Orvalinde Version %n%ms%n", &start, &word, &end) >= 1 && end >= 0) {
    r.matched = true;
    r.word = word;
    r.start = static_cast<std::size_t>(start);
    r.end = static_cast<std::size_t>(end);
    std::size_t i = r.end;
    while (i < size && (data[i] == ' ' || (data[i] >= 9 && data[i] <= 13))) {
      if (data[i++] == '\n') break;
    }
    r.body = i;
  }
  std::free(word);
  std::fclose(f);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const Reference ref = reference(data, size);
  const bool nul_in_word =
      ref.matched && std::memchr(data + ref.start, 0, ref.end - ref.start) != nullptr;
  if (nul_in_word && known("nul-version-word")) return 0;
  {
    FILE *stream = memory_stream(data, size);
    tallow::ByteSource source;
    source.attach(stream);
    const tallow::HeaderScan scan = tallow::scan_header(source, "Orvalinde Version", 100);
    FUZZ_CHECK(scan.matched == ref.matched, "header words matched differently from fscanf");
    FUZZ_CHECK(source.consumed() == 0, "the header scan consumed input");
    if (ref.matched) {
      // The scan keeps one character more than it is asked for, so that a
      // word one longer than the longest version still differs from it. How
      // it keeps a word with a NUL inside is its own affair; the version
      // checks below judge such words.
      const std::size_t length = ref.end - ref.start;
      if (!nul_in_word) {
        const std::string whole(reinterpret_cast<const char *>(data) + ref.start, length);
        FUZZ_CHECK(scan.word_too_long == (length > 101), "word length misjudged");
        FUZZ_CHECK(scan.word_too_long || scan.word == whole,
                   "version word is not the bytes fscanf read");
      }
      if (!scan.word_too_long && !scan.cut_at_nul) {
        FUZZ_CHECK(scan.end == ref.end, "version word ends elsewhere than fscanf's");
        FUZZ_CHECK(tallow::header_line_end(source, scan.end) == ref.body,
                   "body starts elsewhere than behind the header line");
      }
    }
    std::fclose(stream);
  }

  // The whole input is read here; from a stream of unknown length that
  // starts with a buffer of a megabyte, slow under the sanitizers, so only
  // a quarter of the inputs (chosen by length) are read that way too.
  for (int from_file = 1; from_file >= (size % 4 == 0 ? 0 : 1); --from_file) {
    FILE *stream = from_file ? file_stream(data, size) : memory_stream(data, size);
    std::optional<tallow::Error> failure;
    bool binary = false;
    {
      tallow::ByteSource source;
      source.attach(stream);
      tallow::ModelRecords model;
      failure = tallow::read_model(source, "fuzz input", model, binary,
                                   tallow::Checking::as_defined, [](const tallow::Error &) {});
    }
    std::fclose(stream);
    const bool not_a_model = failure && tallow::render(*failure).perror_text == kNotAModel;
    const bool bad_version = failure && tallow::render(*failure).perror_text == kBadVersion;
    FUZZ_CHECK(not_a_model == !ref.matched,
               "not-a-model message given wrongly: " + describe(failure));
    if (ref.matched) {
      const bool known = ref.word == "V5.00" || ref.word == "V5.00-binary";
      FUZZ_CHECK(bad_version == !known, "version message given wrongly: " + describe(failure));
      if (known && !failure) {
        FUZZ_CHECK(binary == (ref.word == "V5.00-binary"), "wrong body reader chosen");
      }
    }
  }
  return 0;
}
