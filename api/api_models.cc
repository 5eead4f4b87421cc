// The C++ API for model files: ModelFile and reading and writing it.
#include <cmath>
#include <cstring>
#include <vector>

#include "api_reading.h"
#include "binary_model.h"
#include "byte_source.h"
#include "either_form_model.h"
#include "error_values.h"
#include "format.hpp"
#include "model_records.h"
#include "number_scan.h"
#include "parallel.h"
#include "tallow.hpp"
#include "text_model.h"
#include "threads.h"

namespace tallow {

ModelFile::ModelFile() : s_(std::make_unique<Storage>()) {}
ModelFile::ModelFile(std::unique_ptr<Storage> storage) noexcept : s_(std::move(storage)) {}
ModelFile::ModelFile(ModelFile &&) noexcept = default;
ModelFile &ModelFile::operator=(ModelFile &&) noexcept = default;
ModelFile::~ModelFile() = default;

const Model &ModelFile::model() const noexcept { return s_->model; }
Model &ModelFile::model() noexcept { return s_->model; }

Result<ModelFile> read_model_from(ByteSource &source, const std::string &name, bool &binary) {
  std::unique_ptr<ModelFile::Storage> s;
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    s = std::make_unique<ModelFile::Storage>();
    return read_model(source, name, *s, binary);
  });
  if (error) return std::move(*error);
  return ModelFile(std::move(s));
}

namespace {

Result<ModelFile> read_from(ByteSource &source, const std::string &name) {
  bool binary = false;
  return read_model_from(source, name, binary);
}

}  // namespace

Result<ModelFile> read_model(const std::string &path) {
  return read_attached<ModelFile>(
      path, [&](ByteSource &source) { return source.open(path.c_str()); },
      [&](ByteSource &source) { return read_from(source, path); });
}

Result<ModelFile> read_model_fd(int fd, const std::string &name) {
  return read_attached<ModelFile>(
      name, [&](ByteSource &source) { return source.attach_descriptor(fd); },
      [&](ByteSource &source) { return read_from(source, name); });
}

Status write_model(const std::string &path, const ModelFile &model, Form form) {
  const std::optional<Error> error = guarded([&] {
    return form == Form::binary ? write_binary_model(path.c_str(), model.model())
                                : write_text_model(path.c_str(), model.model());
  });
  if (error) return *error;
  return Done{};
}

namespace {

// v as the text form holds it: written with 8 significant digits and read
// back as the reader reads a number; false where that is no number (never
// for what the writer writes, but then the file itself must say so).
bool through_text(double v, double &out) {
  char text[kFormattedMax + 1];
  char *end = format_general(text, v, 8);
  *end = ' ';
  RealScan scan;
  if (!scan_formatted_real(text, end + 1, scan) || scan.end != end || scan.overflow) return false;
  out = scan.value;
  return true;
}

constexpr std::size_t kLeastPairs = 2048;

}  // namespace

bool text_form_in_memory(const ModelFile &model) noexcept {
  const Model &m = model.model();
  const KernelParams &k = m.kernel;
  char u[sizeof k.param_u] = "empty";
  return k.kernel_type == 0 && k.param_d == 1 && k.param_g == 1.0 && k.param_s == 0.0 &&
         k.param_r == 0.0 && std::memcmp(k.param_u, u, sizeof u) == 0 && m.sv_count == 2 &&
         m.alphas[1] == 1.0 && m.support_vectors[1] != nullptr;
}

Result<ModelFile> text_form(const ModelFile &model, const Options &options) {
  if (!text_form_in_memory(model))
    return invalid_argument_error("only a linear rule of one support vector is rounded in memory");
  const Model &m = model.model();
  const FeaturePair *list = m.support_vectors[1]->features;
  std::size_t n = 0;
  while (list[n].feature != 0) ++n;
  std::unique_ptr<ModelFile::Storage> s;
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    s = std::make_unique<ModelFile::Storage>();
    double b = 0.0;
    if (!through_text(m.b, b)) return invalid_argument_error("b does not read back");
    // The pairs of weight other than 0 (-0 too), in their order, each
    // rounded as the reader rounds a value: to double, then to float.
    const Ranges ranges = split(n, thread_count(options.threads), kLeastPairs);
    std::vector<std::size_t> kept(ranges.workers + 1, 0);
    std::vector<char> unread(ranges.workers, 0);
    parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned r) {
      std::size_t count = 0;
      for (std::size_t k = from; k < to; ++k) count += list[k].value != 0.0f;
      kept[r + 1] = count;
    });
    for (unsigned r = 0; r < ranges.workers; ++r) kept[r + 1] += kept[r];
    auto *pairs = static_cast<FeaturePair *>(
        s->blocks.allocate((kept[ranges.workers] + 1) * sizeof(FeaturePair)));
    parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned r) {
      FeaturePair *out = pairs + kept[r];
      for (std::size_t k = from; k < to; ++k) {
        if (list[k].value == 0.0f) continue;
        double v;
        if (!through_text(static_cast<double>(list[k].value), v) ||
            !(std::isfinite(static_cast<float>(v)) || !std::isfinite(v))) {
          unread[r] = 1;
          return;
        }
        *out++ = FeaturePair{list[k].feature, static_cast<float>(v)};
      }
    });
    for (char u : unread)
      if (u) return invalid_argument_error("a weight does not read back");
    pairs[kept[ranges.workers]] = FeaturePair{0, 0.0f};
    // The rest as the text reader makes it.
    auto *d = static_cast<Document *>(s->blocks.allocate(sizeof(Document)));
    d->index = -1;
    d->qid = 0;
    d->cost = 1.0;
    d->features = pairs;
    d->norm_sq = static_cast<double>(sprod_ssIO(pairs, pairs));
    auto *vectors = static_cast<Document **>(s->blocks.allocate(2 * sizeof(Document *)));
    auto *alphas = static_cast<double *>(s->blocks.allocate(2 * sizeof(double)));
    vectors[0] = nullptr;
    vectors[1] = d;
    alphas[0] = 0.0;
    alphas[1] = 1.0;
    Model &out = s->model;
    out = m;
    out.support_vectors = vectors;
    out.alphas = alphas;
    out.b = b;
    return std::nullopt;
  });
  if (error) return std::move(*error);
  return ModelFile(std::move(s));
}

}  // namespace tallow
