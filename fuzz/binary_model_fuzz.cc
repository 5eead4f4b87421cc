// The binary model reader on arbitrary bodies behind a valid header line,
// from a regular file and from a stream of unknown length. Both must agree
// with a layout decoded here independently: a body is accepted exactly when
// it holds everything its counts announce, every field comes back bit for
// bit, and the writer writes the same bytes back.
#include <cstring>
#include <string>
#include <vector>

#include "binary_model.h"
#include "either_form_model.h"
#include "fuzz_support.h"

using namespace tallow_fuzz;

namespace {

constexpr char kHeader[] = "Orvalinde Version V5.00-binary\n";

// Copies the bytes out because an offset into the input need not be aligned for T. The caller must
// have checked that sizeof(T) bytes are there.
template <typename T>
T at(const uint8_t *data, std::size_t offset) {
  T v;
  std::memcpy(&v, data + offset, sizeof v);
  return v;
}

struct Layout {
  bool valid = false;
  int32_t s = 0;
  // One entry for each vector from 1 to s - 1, so vector i has entry i - 1; the count includes the
  // terminator.
  std::vector<int32_t> pair_counts;
  std::size_t end = 0;            // bytes of the body that the model takes
  bool inner_terminator = false;  // a list has a pair with feature 0 before its last
};

// Works out the body's layout from its size and counts alone, checking each bound before the reads
// that rely on it. Any early return leaves valid false.
Layout decode(const uint8_t *body, std::size_t size) {
  Layout l;
  if (size < 104) return l;
  l.s = at<int32_t>(body, 92);
  if (l.s < 1) return l;
  const uint64_t s = static_cast<uint64_t>(l.s);
  // The alphas take 8 * s bytes from 104, then come s - 1 counts of 4 bytes and s - 1 norms of 8.
  // For s = 3 the counts start at 128, the norms at 136 and the lists at 152, which is 92 + 20 *
  // 3.
  const uint64_t fixed = 92 + 20 * s;
  if (fixed > size) return l;
  uint64_t total = 0;
  for (uint64_t i = 0; i + 1 < s; ++i) {
    const int32_t c = at<int32_t>(body, 104 + 8 * s + 4 * i);
    if (c < 1) return l;
    l.pair_counts.push_back(c);
    total += static_cast<uint64_t>(c);
  }
  // Dividing the bytes left by 8 bounds the sum of all counts, which keeps every list read below
  // inside the body.
  if (total > (size - fixed) / 8) return l;
  uint64_t offset = fixed;
  for (int32_t c : l.pair_counts) {
    // Stops before the last pair, whose feature must be 0 anyway: a count of 3 looks at pairs 0
    // and 1.
    for (int32_t k = 0; k + 1 < c; ++k) {
      if (at<int32_t>(body, offset + 8 * static_cast<uint64_t>(k)) == 0) l.inner_terminator = true;
    }
    offset += 8 * static_cast<uint64_t>(c);
    if (at<int32_t>(body, offset - 8) != 0) return l;
  }
  // Bytes behind the last list do not make the body invalid. With s = 1 and 120 bytes, end is 112
  // and the other 8 are left out.
  l.end = offset;
  l.valid = true;
  return l;
}

// Needs a layout that decode() found valid, since its offsets are used here without further bounds
// checks.
void check_accepted(const uint8_t *body, const Layout &l, const Model &m) {
  FUZZ_CHECK(std::memcmp(&m.kernel, body, 84) == 0, "kernel block differs");
  FUZZ_CHECK(m.highest_feature == at<int32_t>(body, 84) && m.doc_count == at<int32_t>(body, 88) &&
                 m.sv_count == l.s,
             "a count differs");
  FUZZ_CHECK(same_bits(m.b, at<double>(body, 96)), "b differs");
  const std::size_t s = static_cast<std::size_t>(l.s);
  FUZZ_CHECK(std::memcmp(m.alphas, body + 104, 8 * s) == 0, "alphas differ");
  std::size_t offset = 92 + 20 * s;
  // Alphas are compared from slot 0, but lists and norms exist only from vector 1 on, hence the i
  // - 1 in both lookups.
  for (std::size_t i = 1; i < s; ++i) {
    const Document *d = m.support_vectors[i];
    const std::size_t len = static_cast<std::size_t>(l.pair_counts[i - 1]);
    FUZZ_CHECK(d->index == -1, "support vector index is not -1");
    FUZZ_CHECK(std::memcmp(&d->norm_sq, body + 100 + 12 * s + 8 * (i - 1), 8) == 0,
               "norm_sq is not the stored one");
    FUZZ_CHECK(std::memcmp(d->features, body + offset, 8 * len) == 0, "a list differs");
    FUZZ_CHECK(d->features[len - 1].feature == 0, "a list does not end with its terminator");
    offset += 8 * len;
  }
}

// Both lists must hold a terminator, as nothing else ends the loop. The value beside the
// terminator is not compared.
bool same_list(const FeaturePair *a, const FeaturePair *b) {
  for (;; ++a, ++b) {
    if (a->feature != b->feature) return false;
    if (a->feature == 0) return true;
    if (std::memcmp(&a->value, &b->value, sizeof a->value) != 0) return false;
  }
}

// Compares doubles by their bytes, so a NaN equals itself and 0.0 differs from -0.0. The sv_count
// test comes before the alphas, whose compared length depends on it.
bool same_model(const Model &a, const Model &b) {
  if (std::memcmp(&a.kernel, &b.kernel, sizeof a.kernel) != 0 || a.sv_count != b.sv_count ||
      a.highest_feature != b.highest_feature || a.doc_count != b.doc_count ||
      std::memcmp(&a.b, &b.b, sizeof a.b) != 0 ||
      std::memcmp(a.alphas, b.alphas, sizeof(double) * static_cast<std::size_t>(a.sv_count)) != 0) {
    return false;
  }
  for (int32_t i = 1; i < a.sv_count; ++i) {
    const Document *x = a.support_vectors[i], *y = b.support_vectors[i];
    if (std::memcmp(&x->norm_sq, &y->norm_sq, sizeof x->norm_sq) != 0 ||
        !same_list(x->features, y->features)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  std::string input(kHeader);
  // Appending by length keeps zero bytes in the input, which a C string would end at.
  input.append(reinterpret_cast<const char *>(data), size);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(input.data());
  // Decodes data rather than bytes, so offsets count from behind the header line.
  const Layout layout = decode(data, size);
  ModelRead file, stream;
  read_model_from(file_stream(bytes, input.size()), file);
  read_model_from(memory_stream(bytes, input.size()), stream);
  // Once both outcomes agree, file.failure can stand for the two reads in the checks that follow.
  FUZZ_CHECK(
      same_outcome(file.failure, stream.failure),
      "a file and a stream differ: " + describe(file.failure) + " / " + describe(stream.failure));
  // Fails both when a valid layout is refused and when an invalid one is accepted.
  FUZZ_CHECK(file.failure.has_value() != layout.valid,
             std::string(layout.valid ? "a well-formed body was " : "a broken body was ") +
                 describe(file.failure));
  if (file.failure) {
    FUZZ_CHECK(prints_something(*file.failure), "a rejection without a message");
    return 0;
  }
  FUZZ_CHECK(file.binary && stream.binary, "a binary model was taken for a text one");
  check_accepted(data, layout, file.model);
  check_accepted(data, layout, stream.model);

  const std::optional<tallow::Error> written =
      tallow::write_binary_model(scratch_path(), file.model);
  FUZZ_CHECK(!written, "the writer refused a model the reader made: " + describe(written));
  const std::string text = scratch_contents();
  if (!layout.inner_terminator) {
    // Cut at layout.end, because the model holds nothing of the bytes behind the last list.
    const std::string expected =
        std::string(kHeader) + std::string(reinterpret_cast<const char *>(data), layout.end);
    FUZZ_CHECK(text == expected, "the writer does not write the bytes that were read");
  }
  // A list is what comes before its first terminator, so one with a
  // terminator inside is written shorter; the model must still come back.
  ModelRead back;
  read_model_from(file_stream(reinterpret_cast<const uint8_t *>(text.data()), text.size()), back);
  FUZZ_CHECK(!back.failure, "the writer's file is not read back: " + describe(back.failure));
  // Runs for lists with an inner terminator too, since same_list() stops at the first one on both
  // sides.
  FUZZ_CHECK(same_model(file.model, back.model), "the model changed on the way through the file");
  return 0;
}
