// The C++ API for model files: ModelFile and reading and writing it.
#include <bit>
#include <cmath>
#include <cstdint>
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
#include "text_rounding.h"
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

using u128 = unsigned __int128;

int bits(u128 x) {
  const auto high = static_cast<uint64_t>(x >> 64);
  return high != 0 ? 64 + std::bit_width(high) : std::bit_width(static_cast<uint64_t>(x));
}

// 10^0 to 10^38, all below 2^128.
struct TensTable {
  u128 at[39];
  constexpr TensTable() : at{} {
    at[0] = 1;
    for (int i = 1; i < 39; ++i) at[i] = at[i - 1] * 10;
  }
};
constexpr TensTable kTens;

u128 power_of_ten(int k) { return kTens.at[k]; }

// 10^0 to 10^22: each a double exactly.
constexpr double kExactTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

bool float_through_text_digits(float v, float &out) noexcept {
  if (!std::isfinite(v) || v == 0.0f) return false;
  // |v| = m 2^q exactly, m below 2^24, from the float's fields.
  uint32_t field;
  std::memcpy(&field, &v, sizeof field);
  const uint32_t biased = (field >> 23) & 0xff;
  const uint64_t m = (field & 0x7fffff) | (biased != 0 ? 0x800000u : 0u);
  const int q = biased != 0 ? static_cast<int>(biased) - 150 : -149;
  // e: 10^e <= |v| < 10^(e + 1), guessed from 2^t <= |v| (floor(t log10 2)
  // is e or one less) and then put right by the digits.
  const int t = std::bit_width(m) - 1 + q;
  int e = (t * 78913) >> 18;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // s = |v| 10^(7 - e) = num / den, to be in [10^7, 10^8).
    const int k = 7 - e;
    if (k > 27 || k < -31) return false;
    u128 num = m, den = 1;
    if (k >= 0) {
      num *= power_of_ten(k);
    } else {
      den = power_of_ten(-k);
    }
    // Shifted within 126 bits (so that twice the rest below fits too).
    if (q >= 0) {
      if (bits(num) + q > 126) return false;
      num <<= q;
    } else {
      if (bits(den) - q > 126) return false;
      den <<= -q;
    }
    // den is 2^-q where k >= 0 and q < 0 (|v| below 10^8): a shift.
    const bool shift = k >= 0 && q < 0;
    u128 n = shift ? num >> -q : num / den;
    const u128 rest = shift ? num & (den - 1) : num % den;
    if (n < 10000000) {
      --e;
      continue;
    }
    if (n >= 100000000) {
      ++e;
      continue;
    }
    // 8 digits, the tie to even as the writer rounds.
    if (2 * rest > den || (2 * rest == den && (n & 1) != 0)) ++n;
    // The digits n 10^(e - 7) to the nearest double: n and the power of ten
    // are doubles exactly, so one product or quotient rounds it once.
    const int p = e - 7;
    if (p > 22 || p < -22) return false;
    const double digits = static_cast<double>(static_cast<uint64_t>(n));
    const double d = p >= 0 ? digits * kExactTens[p] : digits / kExactTens[-p];
    const float f = static_cast<float>(std::signbit(v) ? -d : d);
    if (!std::isfinite(f)) return false;
    out = f;
    return true;
  }
  return false;
}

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
        float rounded;
        if (!float_through_text_digits(list[k].value, rounded)) {
          double v;
          if (!through_text(static_cast<double>(list[k].value), v) ||
              !(std::isfinite(static_cast<float>(v)) || !std::isfinite(v))) {
            unread[r] = 1;
            return;
          }
          rounded = static_cast<float>(v);
        }
        *out++ = FeaturePair{list[k].feature, rounded};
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
