/*
 * Writes a model as raw fields, arrays and feature lists, and reads the same layout back. Slot 0
 * of the support vector array is unused, so a count of s goes with s coefficients but s - 1
 * vectors, norms and pair counts. The reader works in local variables and blocks and sets the
 * model only after its last check, then passes the blocks to the owner, which must outlive the
 * model's use of them.
 */
#include "binary_model.h"

#include <cstring>
#include <vector>

#include "counted_read.h"
#include "header_scan.h"
#include "output_file.h"
#include "pair_blocks.h"

namespace tallow {
namespace {

// The pairs before a list's terminator: features from 1 up, each above the
// one before.
std::optional<Error> check_feature_order(const FeaturePair *list, std::size_t pairs,
                                         std::size_t vector, const std::string &name) {
  // Starting from 0 makes one comparison serve both rules: the first feature must be at least 1,
  // and later ones must rise. Features 2, 5, 5 are refused as "5 then 5".
  int32_t previous = 0;
  for (std::size_t k = 0; k < pairs; ++k) {
    const int32_t f = list[k].feature;
    if (f > previous) {
      previous = f;
      continue;
    }
    const std::string where = "binary model file has support vector " + std::to_string(vector);
    // previous is still 0 only at the first pair, so this is a feature below 1. A 0 later in the
    // list, as in 3, 0, is reported as out of order instead.
    if (previous == 0) {
      return content_failure(name, where + " with feature " + std::to_string(f) + ", below 1");
    }
    return content_failure(name, where + " with features out of strictly increasing order (" +
                                     std::to_string(previous) + " then " + std::to_string(f) + ")");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> write_binary_model(const char *path, const Model &m) {
  OutputFile out;
  if (auto failure = open_output(out, path)) return failure;
  // The count as the record holds it: below 1 (which the text form lets
  // through) there are no coefficients and no support vectors to store.
  const int32_t s = m.sv_count;
  const std::size_t alphas = s < 1 ? 0 : static_cast<std::size_t>(s);
  // A count of 4 gives 4 coefficients and 3 support vectors. The test for s < 1 also keeps alphas
  // - 1 from wrapping around at 0.
  const std::size_t svs = s < 1 ? 0 : alphas - 1;
  std::vector<int32_t> pair_counts(svs);
  std::vector<double> norms(svs);
  for (std::size_t i = 0; i < svs; ++i) {
    // Vector i of the file lies in slot i + 1, here and in the write loop below.
    const Document *d = m.support_vectors[i + 1];
    std::size_t len = 1;
    while (d->features[len - 1].feature != 0) ++len;
    if (len > static_cast<std::size_t>(INT32_MAX)) {
      return content_failure(path, "a support vector is too long for a binary model file");
    }
    pair_counts[i] = static_cast<int32_t>(len);
    norms[i] = d->norm_sq;
  }
  out.put("Orvalinde Version ");
  out.put(kBinaryModelVersion);
  out.put('\n');
  // Written as the struct lies in memory, so a change to the layout of KernelParams changes the
  // file format.
  out.write(&m.kernel, sizeof m.kernel);
  out.write(&m.highest_feature, sizeof m.highest_feature);
  out.write(&m.doc_count, sizeof m.doc_count);
  out.write(&s, sizeof s);
  out.write(&m.b, sizeof m.b);
  if (alphas) out.write(m.alphas, alphas * sizeof(double));
  out.write(pair_counts.data(), svs * sizeof(int32_t));
  out.write(norms.data(), svs * sizeof(double));
  for (std::size_t i = 0; i < svs; ++i) {
    out.write(m.support_vectors[i + 1]->features,
              static_cast<std::size_t>(pair_counts[i]) * sizeof(FeaturePair));
  }
  return close_output(out, path);
}

// Expects the source to stand just behind the version line, since the first bytes read are the
// kernel parameters.
std::optional<Error> read_binary_model_body(ByteSource &source, Model &m, OwnedBlocks &owner,
                                            const std::string &name, Checking checking) {
  auto truncated = [&]() -> Error {
    if (source.error()) return file_failure(name, source.error());
    return content_failure(name, "binary model file ends before the data its counts announce");
  };
  KernelParams kernel;
  int32_t highest = 0, docs = 0, s = 0;
  double b = 0.0;
  if (!source.read_exact(&kernel, sizeof kernel) || !source.read_exact(&highest, sizeof highest) ||
      !source.read_exact(&docs, sizeof docs) || !source.read_exact(&s, sizeof s) ||
      !source.read_exact(&b, sizeof b)) {
    return truncated();
  }
  // From here on slots is at least 1, so slots - 1 cannot wrap and slot 0 exists to be set to
  // null.
  if (s < 1) return content_failure(name, "binary model file has a support vector count below 1");
  const std::size_t slots = static_cast<std::size_t>(s), svs = slots - 1;
  GrowingArray<double> alphas, norms;
  GrowingArray<int32_t> pair_counts;
  if (!read_counted(source, alphas, slots) || !read_counted(source, pair_counts, svs) ||
      !read_counted(source, norms, svs)) {
    return truncated();
  }
  uint64_t total = 0;
  for (std::size_t i = 0; i < svs; ++i) {
    if (pair_counts.data()[i] < 1) {
      return content_failure(
          name,
          "binary model file has a pair count below 1 for support vector " + std::to_string(i + 1));
    }
    // The sum sizes the single read of the lists, so a count below 1 has to be refused before it
    // is added.
    total += static_cast<uint64_t>(pair_counts.data()[i]);
  }
  GrowingArray<FeaturePair> pairs;
  if (!read_counted(source, pairs, static_cast<std::size_t>(total))) return truncated();
  const bool strict = checking == Checking::strict;
  if (strict) {
    // Comes right after the last list is read, the point where a strictly checked file must end.
    if (auto failure = check_input_ends(source, name, "binary model file")) return failure;
  }
  OwnedBlocks blocks;
  FeaturePair *block = pairs.release_to(blocks);
  Document **vectors = static_cast<Document **>(blocks.allocate(slots * sizeof(Document *)));
  Document *records = static_cast<Document *>(blocks.allocate(svs * sizeof(Document)));
  // Code that walks the vectors must start at slot 1.
  vectors[0] = nullptr;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < svs; ++i) {
    const std::size_t len = static_cast<std::size_t>(pair_counts.data()[i]);
    FeaturePair *list = block + offset;
    offset += len;
    // The pair count was checked to be at least 1, so this index stays inside the list.
    if (list[len - 1].feature != 0) {
      return content_failure(name,
                             "binary model file has a feature list that does not end with "
                             "a terminating pair (support vector " +
                                 std::to_string(i + 1) + ")");
    }
    if (strict) {
      // len - 1 leaves out the terminator, whose feature 0 would break the rising order.
      if (auto failure = check_feature_order(list, len - 1, i + 1, name)) return failure;
    }
    Document &d = records[i];
    // The file stores no index, query id or cost for a support vector, so fixed values are set.
    d.index = -1;
    d.qid = 0;
    d.cost = 1.0;
    // Taken from the file as it stands, not worked out again from the list.
    d.norm_sq = norms.data()[i];
    d.features = list;
    vectors[i + 1] = &d;
  }
  // Nothing below can return a failure, so a refused file leaves m with its former values.
  m.kernel = kernel;
  m.highest_feature = highest;
  m.doc_count = docs;
  m.sv_count = s;
  m.b = b;
  m.alphas = alphas.release_to(blocks);
  m.support_vectors = vectors;
  // The vectors point into records, and records into the pair block, so the blocks have to stay
  // alive together.
  owner.adopt_all(blocks);
  return std::nullopt;
}

}  // namespace tallow
