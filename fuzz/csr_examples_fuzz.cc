// The text reader's CSR sink against its records sink on arbitrary bytes:
// the records read in one piece from a stream are the reference; the CSR
// arrays are read from the same stream in pieces of 7 bytes (nearly every
// line carried over by the cutter) and from a regular file by position on
// two threads in pieces of a few lines. Each must give the same error
// (kind, message, line, offset, rendering) or the same examples: labels,
// query ids, costs, the columns one below the features and the values the
// doubles that the float32 of each pair is rounded from. The input's
// length picks how feature numbers are read (from 1, from 0, either).
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "byte_source.h"
#include "csr_reader.h"
#include "fuzz_support.h"
#include "text_example_reader.h"

using namespace tallow_fuzz;

namespace {

struct CsrRead {
  std::optional<tallow::CsrExamples> csr;
  std::optional<tallow::Error> failure;
};

void keep(tallow::Result<tallow::CsrExamples> r, CsrRead &out) {
  if (r) {
    out.csr = std::move(*r);
  } else {
    out.failure = r.error();
  }
}

// Through a stream (the cutter).
void read_stream(FILE *stream, unsigned threads, std::size_t piece, tallow::ZeroBased base,
                 CsrRead &out) {
  tallow::ByteSource source;
  source.attach(stream);
  keep(tallow::read_text_examples_csr(source, "fuzz input", threads, base, piece), out);
  std::fclose(stream);
}

// Through the descriptor of a regular file (by position). False where the
// descriptor's input starts as gzip does: it is then read decompressed,
// where a stream handed in is read as it stands.
bool read_file(FILE *stream, unsigned threads, std::size_t piece, tallow::ZeroBased base,
               CsrRead &out) {
  tallow::ByteSource source;
  if (source.attach_descriptor(fileno(stream))) std::abort();
  const bool plain = !source.compressed();
  if (plain) keep(tallow::read_text_examples_csr(source, "fuzz input", threads, base, piece), out);
  std::fclose(stream);
  return plain;
}

void check_same_examples(const tallow::ExampleRecords &set, const tallow::CsrExamples &c,
                         const char *how) {
  const std::string in = std::string(" (") + how + ")";
  FUZZ_CHECK(c.rows == static_cast<std::size_t>(set.count), "row count differs" + in);
  FUZZ_CHECK(c.highest_feature == set.highest_feature, "highest feature differs" + in);
  FUZZ_CHECK(c.zero_based == set.zero_based, "zero-based flag differs" + in);
  FUZZ_CHECK(c.sorted, "text rows marked unsorted" + in);
  FUZZ_CHECK(c.indptr[0] == 0, "indptr does not start at 0" + in);
  std::size_t k = 0;
  for (int32_t i = 0; i < set.count; ++i) {
    const Document &d = set.docs[i];
    FUZZ_CHECK(same_bits(c.labels[i], set.labels[i]), "label differs" + in);
    FUZZ_CHECK(c.qids[i] == d.qid, "query id differs" + in);
    FUZZ_CHECK(same_bits(c.costs[i], d.cost), "cost differs" + in);
    for (const FeaturePair *p = d.features; p->feature != 0; ++p, ++k) {
      FUZZ_CHECK(static_cast<int64_t>(k) < c.indptr[i + 1],
                 "row " + std::to_string(i) + " shorter" + in);
      FUZZ_CHECK(c.indices[k] == p->feature - 1, "column differs from the feature" + in);
      FUZZ_CHECK(same_bits(static_cast<float>(c.data[k]), p->value),
                 "value does not round to the pair's" + in);
    }
    FUZZ_CHECK(static_cast<int64_t>(k) == c.indptr[i + 1],
               "row " + std::to_string(i) + " longer" + in);
  }
  FUZZ_CHECK(k == c.nonzeros, "nonzero count differs" + in);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init();
  // Lazily made statics come to life here, outside any run.
  static const uint8_t warm[] = "1 1:1e-999 qid:1 cost:2\n-1 2:3\n";
  CsrRead a, b;
  read_stream(memory_stream(warm, sizeof warm - 1), 1, 7, tallow::ZeroBased::no, a);
  read_file(file_stream(warm, sizeof warm - 1), 2, 4, tallow::ZeroBased::no, b);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const tallow::ZeroBased base = size % 3 == 0   ? tallow::ZeroBased::no
                                 : size % 3 == 1 ? tallow::ZeroBased::yes
                                                 : tallow::ZeroBased::automatic;
  tallow::ExampleRecords set;
  std::optional<tallow::Error> records_failure;
  {
    FILE *stream = memory_stream(data, size);
    tallow::ByteSource source;
    source.attach(stream);
    records_failure =
        tallow::read_text_examples(source, "fuzz input", set, 1, std::size_t(1) << 16, {}, base);
    std::fclose(stream);
  }
  CsrRead cut, by_position;
  read_stream(memory_stream(data, size), 1, 7, base, cut);
  const bool plain =
      read_file(file_stream(data, size), 2, 1 + size / (3 + size % 7), base, by_position);

  FUZZ_CHECK(same_outcome(records_failure, cut.failure),
             "the CSR sink (cut in small pieces) differs: " + describe(records_failure) + " / " +
                 describe(cut.failure));
  FUZZ_CHECK(!plain || same_outcome(records_failure, by_position.failure),
             "the CSR sink (by position) differs: " + describe(records_failure) + " / " +
                 describe(by_position.failure));
  if (!records_failure) {
    check_same_examples(set, *cut.csr, "cut in small pieces");
    if (plain) check_same_examples(set, *by_position.csr, "by position");
  }
  return 0;
}
