// The text model reader on arbitrary bodies behind a valid header line, from
// a regular file and from a stream of unknown length. Both must agree, and a
// strict read must accept only what the C interface's read gives alike; an
// accepted model must hold sound support vectors, and writing it and reading
// it back must give the same model with the writer's precision (checked
// against the C library's printf and strtod).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "either_form_model.h"
#include "fuzz_support.h"
#include "text_model.h"

using namespace tallow_fuzz;

namespace {

constexpr char kHeader[] = "Orvalinde Version V5.00\n";

// The pairs of a list up to its terminator.
std::vector<FeaturePair> pairs_of(const Document *d) {
  std::vector<FeaturePair> v;
  for (const FeaturePair *p = d->features; p->feature != 0; ++p) v.push_back(*p);
  return v;
}

bool same_pairs(const std::vector<FeaturePair> &a, const std::vector<FeaturePair> &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].feature != b[i].feature || !same_bits(a[i].value, b[i].value)) return false;
  }
  return true;
}

bool same_model(const Model &a, const Model &b) {
  if (a.sv_count != b.sv_count || !same_bits(a.b, b.b) || a.highest_feature != b.highest_feature ||
      a.doc_count != b.doc_count || a.kernel.kernel_type != b.kernel.kernel_type ||
      a.kernel.param_d != b.kernel.param_d || !same_bits(a.kernel.param_g, b.kernel.param_g) ||
      !same_bits(a.kernel.param_s, b.kernel.param_s) ||
      !same_bits(a.kernel.param_r, b.kernel.param_r) ||
      std::strcmp(a.kernel.param_u, b.kernel.param_u) != 0) {
    return false;
  }
  for (int32_t i = 1; i < a.sv_count; ++i) {
    if (!same_bits(a.alphas[i], b.alphas[i]) ||
        !same_bits(a.support_vectors[i]->norm_sq, b.support_vectors[i]->norm_sq) ||
        !same_pairs(pairs_of(a.support_vectors[i]), pairs_of(b.support_vectors[i]))) {
      return false;
    }
  }
  return true;
}

// What a value becomes when written with "%.<digits>g" and read back. Zero
// is written without its sign.
double through_text(double v, int digits) {
  if (v == 0.0) return 0.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", digits, v);
  return std::strtod(text, nullptr);
}

void check_accepted(const Model &m) {
  if (m.kernel.param_u[0] == '\0' && known("nul-param-u")) return;
  FUZZ_CHECK(std::strlen(m.kernel.param_u) >= 1 && std::strlen(m.kernel.param_u) <= 49,
             "param_u not 1..49 characters");
  for (int32_t i = 1; i < m.sv_count; ++i) {
    const Document *d = m.support_vectors[i];
    FUZZ_CHECK(d != nullptr, "a support vector is missing");
    FUZZ_CHECK(d->index == -1, "support vector index is not -1");
    FUZZ_CHECK(norm_is_right(*d), "norm_sq is not the list's dot product with itself");
  }
}

// What the programs and the C++ API accept (read strictly) the C interface
// reads the same way, and its lists rise strictly from 1.
void check_strict_agrees(const uint8_t *bytes, std::size_t size, const ModelRead &as_defined) {
  tallow::ModelRecords strict;
  std::optional<tallow::Error> failure;
  bool binary = false;
  FILE *stream = file_stream(bytes, size);
  {
    tallow::ByteSource source;
    source.attach(stream);
    failure = tallow::read_model(source, "fuzz input", strict, binary);
  }
  std::fclose(stream);
  if (failure) {
    FUZZ_CHECK(prints_something(*failure), "a strict rejection without a message");
    return;
  }
  FUZZ_CHECK(!as_defined.failure,
             "read strictly but refused as the format defines it: " + describe(as_defined.failure));
  FUZZ_CHECK(same_model(strict.model, as_defined.model), "strict and as-defined reads differ");
  FUZZ_CHECK(strict.model.sv_count >= 1, "a support vector count below 1 read strictly");
  for (int32_t i = 1; i < strict.model.sv_count; ++i) {
    int32_t previous = 0;
    for (const FeaturePair &p : pairs_of(strict.model.support_vectors[i])) {
      FUZZ_CHECK(p.feature > previous, "a list out of order read strictly");
      previous = p.feature;
    }
  }
}

// Written and read back, the model keeps what the text form keeps.
void check_round_trip(const Model &m) {
  const std::optional<tallow::Error> written = tallow::write_text_model(scratch_path(), m);
  FUZZ_CHECK(!written, "the writer refused a model the reader made: " + describe(written));
  const std::string text = scratch_contents();
  ModelRead back;
  read_model_from(file_stream(reinterpret_cast<const uint8_t *>(text.data()), text.size()), back);
  FUZZ_CHECK(!back.failure, "the writer's file is not read back: " + describe(back.failure));
  const Model &r = back.model;
  FUZZ_CHECK(r.sv_count == m.sv_count && r.highest_feature == m.highest_feature &&
                 r.doc_count == m.doc_count && r.kernel.kernel_type == m.kernel.kernel_type &&
                 r.kernel.param_d == m.kernel.param_d,
             "an integer field changed on the way through the file");
  FUZZ_CHECK(std::strcmp(r.kernel.param_u, m.kernel.param_u) == 0, "param_u changed");
  FUZZ_CHECK(same_bits(r.b, through_text(m.b, 8)) &&
                 same_bits(r.kernel.param_g, through_text(m.kernel.param_g, 8)) &&
                 same_bits(r.kernel.param_s, through_text(m.kernel.param_s, 8)) &&
                 same_bits(r.kernel.param_r, through_text(m.kernel.param_r, 8)),
             "a real field is not what \"%.8g\" makes of it");
  for (int32_t i = 1; i < m.sv_count; ++i) {
    FUZZ_CHECK(same_bits(r.alphas[i], through_text(m.alphas[i], 32)),
               "an alpha did not come back whole");
    std::vector<FeaturePair> want;
    for (const FeaturePair &p : pairs_of(m.support_vectors[i])) {
      if (p.value == 0.0f) continue;
      want.push_back(FeaturePair{p.feature, static_cast<float>(through_text(p.value, 8))});
    }
    FUZZ_CHECK(same_pairs(pairs_of(r.support_vectors[i]), want),
               "support vector " + std::to_string(i) + " did not come back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init();
  // The reader's lazily made statics and the first warning's buffers.
  static const char warm[] =
      "Orvalinde Version V5.00\n0\n1\n1\n0\n0\nx# u\n3\n1\n2\n0\n1 1:1e-999 x\n";
  ModelRead r;
  read_model_from(memory_stream(reinterpret_cast<const uint8_t *>(warm), sizeof warm - 1), r);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  std::string input(kHeader);
  input.append(reinterpret_cast<const char *>(data), size);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(input.data());
  ModelRead file, stream;
  read_model_from(file_stream(bytes, input.size()), file);
  check_strict_agrees(bytes, input.size(), file);
  // From a stream of unknown length the reader starts with a buffer of a
  // megabyte, which is slow under the sanitizers; a quarter of the inputs
  // (chosen by length, which the fuzzer changes all the time) is enough.
  const bool from_stream_too = size % 4 == 0;
  if (from_stream_too) {
    read_model_from(memory_stream(bytes, input.size()), stream);
    FUZZ_CHECK(
        same_outcome(file.failure, stream.failure),
        "a file and a stream differ: " + describe(file.failure) + " / " + describe(stream.failure));
  }
  if (file.failure) {
    FUZZ_CHECK(prints_something(*file.failure), "a rejection without a message");
    return 0;
  }
  FUZZ_CHECK(!file.binary, "a text model was taken for a binary one");
  if (from_stream_too) {
    FUZZ_CHECK(same_model(file.model, stream.model), "a file and a stream give different models");
  }
  check_accepted(file.model);
  if (file.model.kernel.param_u[0] == '\0' && known("nul-param-u")) return 0;
  check_round_trip(file.model);
  return 0;
}
