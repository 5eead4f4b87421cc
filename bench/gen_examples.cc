// gen_examples: writes a synthetic example set with the shape of real text
// data, as a text example file and optionally also as a binary example file.
//
// Feature numbers follow a power law (a few very common ones, a long tail),
// sorted and unique within each example. Values are TF-IDF-like weights,
// L2-normalised per example and printed with a few significant digits.
// Labels come from a hidden linear rule over the features, with a fraction
// of them flipped. Everything is a function of the seed: the examples are
// made in blocks, each block from its own generator state, so the output is
// the same whatever the number of threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Options {
  int64_t examples = 0;
  int32_t nonzeros = 0;  // mean pairs per example
  int32_t features = 0;  // feature numbers are drawn from 1..features
  uint64_t seed = 1;
  double zipf = 1.0;    // exponent of the power law
  double noise = 0.05;  // fraction of labels flipped
  int digits = 3;       // significant digits of the printed values
  unsigned threads = 0;
  std::string text_path;
  std::string binary_path;
};

struct Preset {
  const char *name;
  int64_t examples;
  int32_t nonzeros;
  int32_t features;
};

constexpr Preset kPresets[] = {
    {"small", 2'000, 20, 1'000},
    {"medium", 200'000, 50, 100'000},
    {"large", 1'000'000, 100, 1'000'000},
    {"wide", 100'000, 30, 20'000'000},
};

constexpr int64_t kBlockExamples = 2048;
constexpr char kBinaryHeader[] = "ORVL Binary Version V5.00\n";
constexpr std::size_t kBinaryHeaderSize = sizeof kBinaryHeader - 1;

uint64_t splitmix64(uint64_t &state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// xoshiro256**, seeded through splitmix64.
class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (auto &word : s_) word = splitmix64(seed);
  }
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  uint64_t below(uint64_t n) { return static_cast<uint64_t>(uniform() * static_cast<double>(n)); }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// Draws feature numbers from a continuous power law on [1, features + 1),
// rounded down: P(f) falls roughly like f^-zipf.
class FeatureDraw {
 public:
  FeatureDraw(int32_t features, double zipf) : features_(features) {
    const double top = static_cast<double>(features) + 1.0;
    if (std::fabs(zipf - 1.0) < 1e-9) {
      log_top_ = std::log(top);
    } else {
      one_minus_ = 1.0 - zipf;
      span_ = std::pow(top, one_minus_) - 1.0;
    }
  }
  int32_t operator()(Rng &rng) const {
    const double u = rng.uniform();
    const double x =
        one_minus_ == 0.0 ? std::exp(u * log_top_) : std::pow(1.0 + u * span_, 1.0 / one_minus_);
    const auto f = static_cast<int64_t>(x);
    return static_cast<int32_t>(std::clamp<int64_t>(f, 1, features_));
  }

 private:
  int32_t features_;
  double log_top_ = 0.0;
  double one_minus_ = 0.0;
  double span_ = 0.0;
};

// The hidden rule's weight of feature f, uniform in [-1, 1).
double hidden_weight(uint64_t seed, int32_t f) {
  uint64_t state = seed ^ (static_cast<uint64_t>(f) * 0xd1b54a32d192ed03ULL);
  return static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-52 - 1.0;
}

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
constexpr int kMaxScale = 12;

// A value printed as mantissa × 10^-scale, with mantissa < 10^digits and no
// trailing zero. The float is the nearest one to that decimal: m / 10^scale is
// correctly rounded to double, and rounding that to float gives the nearest
// float unless the double lands exactly on a midpoint between two floats, so
// such decimals are moved to the next one. A reader that goes through double
// and one that rounds straight to float then agree on every value.
struct Decimal {
  uint64_t mantissa;
  int scale;
  float value;
};

void strip_zeros(Decimal &d) {
  while (d.scale > 0 && d.mantissa % 10 == 0) {
    d.mantissa /= 10;
    --d.scale;
  }
}

Decimal to_decimal(double v, int digits) {
  // v is in (0, 1].
  int scale = digits - 1 - static_cast<int>(std::floor(std::log10(v)));
  scale = std::clamp(scale, 0, kMaxScale);
  auto mantissa = static_cast<uint64_t>(std::llround(v * kPow10[scale]));
  if (mantissa == 0) mantissa = 1;
  Decimal d{mantissa, scale, 0.0f};
  strip_zeros(d);
  for (;;) {
    const double exact = static_cast<double>(d.mantissa) / kPow10[d.scale];
    const float f = static_cast<float>(exact);
    const double fd = f;
    bool midpoint = false;
    if (exact != fd) {
      const float other = std::nextafter(f, exact > fd ? INFINITY : -INFINITY);
      midpoint = exact == (fd + static_cast<double>(other)) / 2.0;
    }
    if (!midpoint) {
      d.value = f;
      return d;
    }
    ++d.mantissa;
    strip_zeros(d);
  }
}

char *put_uint(char *p, uint64_t v) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = tmp[--n];
  return p;
}

char *put_decimal(char *p, const Decimal &d) {
  if (d.scale == 0) return put_uint(p, d.mantissa);
  char digits[24];
  char *end = put_uint(digits, d.mantissa);
  const int len = static_cast<int>(end - digits);
  if (len > d.scale) {  // only 1 itself reaches here, but keep it general
    std::memcpy(p, digits, static_cast<std::size_t>(len - d.scale));
    p += len - d.scale;
    *p++ = '.';
    std::memcpy(p, digits + len - d.scale, static_cast<std::size_t>(d.scale));
    return p + d.scale;
  }
  *p++ = '0';
  *p++ = '.';
  for (int i = len; i < d.scale; ++i) *p++ = '0';
  std::memcpy(p, digits, static_cast<std::size_t>(len));
  return p + len;
}

struct PairRecord {
  int32_t feature;
  float value;
};
static_assert(sizeof(PairRecord) == 8);

// One block of examples, in both forms.
struct Block {
  std::string text;
  std::vector<int32_t> pair_counts;  // terminator included
  std::vector<double> labels;
  std::vector<PairRecord> pairs;  // every list with its terminator
  int32_t highest = 0;
  int64_t positives = 0;
};

void make_block(const Options &opt, const FeatureDraw &draw, int64_t block, Block &out) {
  const int64_t first = block * kBlockExamples;
  const int64_t count = std::min(kBlockExamples, opt.examples - first);
  uint64_t block_seed = opt.seed * 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(block);
  Rng rng(splitmix64(block_seed));
  const uint64_t rule_seed = opt.seed ^ 0x5851f42d4c957f2dULL;

  // Pairs per example: uniform in [mean/2, mean*3/2], at most the feature count.
  const int32_t low = std::max<int32_t>(1, opt.nonzeros - opt.nonzeros / 2);
  const int32_t high = std::min<int32_t>(opt.features, opt.nonzeros + opt.nonzeros / 2);

  out.text.clear();
  out.pair_counts.clear();
  out.labels.clear();
  out.pairs.clear();
  out.highest = 0;
  out.positives = 0;
  out.text.reserve(static_cast<std::size_t>(count) * static_cast<std::size_t>(high) * 16 + 64);

  std::vector<int32_t> feats;
  std::vector<double> raw;
  std::vector<Decimal> values;
  std::string line;
  line.resize(static_cast<std::size_t>(high) * 32 + 16);

  for (int64_t i = 0; i < count; ++i) {
    const auto k = static_cast<std::size_t>(
        low + static_cast<int32_t>(rng.below(static_cast<uint64_t>(high - low + 1))));
    feats.clear();
    while (feats.size() < k) {
      for (std::size_t need = k - feats.size(); need > 0; --need) feats.push_back(draw(rng));
      std::sort(feats.begin(), feats.end());
      feats.erase(std::unique(feats.begin(), feats.end()), feats.end());
    }
    // Term frequency: mostly 1, sometimes more; inverse document frequency
    // grows with the feature number, since rarer features have higher numbers.
    raw.resize(k);
    double norm = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      int tf = 1;
      while (tf < 8 && rng.uniform() < 0.25) ++tf;
      const double idf = 1.0 + std::log(static_cast<double>(feats[j]));
      raw[j] = (1.0 + std::log(static_cast<double>(tf))) * idf;
      norm += raw[j] * raw[j];
    }
    norm = std::sqrt(norm);
    values.resize(k);
    double score = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      values[j] = to_decimal(std::min(1.0, raw[j] / norm), opt.digits);
      score += static_cast<double>(values[j].value) * hidden_weight(rule_seed, feats[j]);
    }
    bool positive = score >= 0.0;
    if (rng.uniform() < opt.noise) positive = !positive;
    out.positives += positive ? 1 : 0;

    char *p = line.data();
    *p++ = positive ? '+' : '-';
    *p++ = '1';
    for (std::size_t j = 0; j < k; ++j) {
      *p++ = ' ';
      p = put_uint(p, static_cast<uint64_t>(feats[j]));
      *p++ = ':';
      p = put_decimal(p, values[j]);
      out.pairs.push_back(PairRecord{feats[j], values[j].value});
    }
    *p++ = '\n';
    out.text.append(line.data(), static_cast<std::size_t>(p - line.data()));
    out.pairs.push_back(PairRecord{0, 0.0f});
    out.pair_counts.push_back(static_cast<int32_t>(k + 1));
    out.labels.push_back(positive ? 1.0 : -1.0);
    out.highest = std::max(out.highest, feats.back());
  }
}

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "gen_examples: %s\n", what.c_str());
  std::exit(1);
}

void write_all(int fd, const void *data, std::size_t n, const std::string &path) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + path + ": " + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void pwrite_all(int fd, const void *data, std::size_t n, int64_t offset, const std::string &path) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + path + ": " + std::strerror(errno));
    }
    p += w;
    offset += w;
    n -= static_cast<std::size_t>(w);
  }
}

int open_output(const std::string &path) {
  if (path == "-") return STDOUT_FILENO;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("cannot create " + path + ": " + std::strerror(errno));
  return fd;
}

void usage() {
  std::fprintf(stderr,
               "usage: gen_examples [--preset small|medium|large|wide] [--examples N]\n"
               "                    [--nonzeros K] [--features F] [--seed S] [--zipf E]\n"
               "                    [--noise P] [--digits D] [--threads T]\n"
               "                    --out FILE.txt|- [--binary FILE.bin]\n"
               "Writes N examples of about K pairs each over features 1..F as a text\n"
               "example file, and with --binary the same set as a binary example file.\n"
               "Statistics go to standard error.\n");
  std::exit(2);
}

Options parse_options(int argc, char **argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--preset") {
      const std::string_view name = value();
      const Preset *found = nullptr;
      for (const auto &p : kPresets)
        if (name == p.name) found = &p;
      if (found == nullptr) fail("unknown preset " + std::string(name));
      opt.examples = found->examples;
      opt.nonzeros = found->nonzeros;
      opt.features = found->features;
    } else if (arg == "--examples") {
      opt.examples = std::strtoll(value(), nullptr, 10);
    } else if (arg == "--nonzeros") {
      opt.nonzeros = static_cast<int32_t>(std::strtol(value(), nullptr, 10));
    } else if (arg == "--features") {
      opt.features = static_cast<int32_t>(std::strtol(value(), nullptr, 10));
    } else if (arg == "--seed") {
      opt.seed = std::strtoull(value(), nullptr, 10);
    } else if (arg == "--zipf") {
      opt.zipf = std::strtod(value(), nullptr);
    } else if (arg == "--noise") {
      opt.noise = std::strtod(value(), nullptr);
    } else if (arg == "--digits") {
      opt.digits = static_cast<int>(std::strtol(value(), nullptr, 10));
    } else if (arg == "--threads") {
      opt.threads = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
    } else if (arg == "--out") {
      opt.text_path = value();
    } else if (arg == "--binary") {
      opt.binary_path = value();
    } else {
      usage();
    }
  }
  if (opt.text_path.empty() || opt.examples <= 0 || opt.nonzeros <= 0 || opt.features <= 0) usage();
  if (opt.examples > INT32_MAX) fail("too many examples for an int32 count");
  if (opt.digits < 1 || opt.digits > 9) fail("--digits must be 1..9");
  if (opt.zipf <= 0.0) fail("--zipf must be positive");
  if (opt.binary_path == "-") fail("the binary form needs a file, not standard output");
  if (opt.threads == 0) opt.threads = std::max(1u, std::thread::hardware_concurrency());
  return opt;
}

}  // namespace

int main(int argc, char **argv) {
  const Options opt = parse_options(argc, argv);
  const FeatureDraw draw(opt.features, opt.zipf);
  const int64_t blocks = (opt.examples + kBlockExamples - 1) / kBlockExamples;

  const int text_fd = open_output(opt.text_path);
  int bin_fd = -1;
  const auto n = static_cast<int64_t>(opt.examples);
  // Offsets of the binary file's sections: count, pair counts, labels, qids,
  // costs, then the lists.
  const int64_t off_counts = static_cast<int64_t>(kBinaryHeaderSize) + 4;
  const int64_t off_labels = off_counts + 4 * n;
  const int64_t off_qids = off_labels + 8 * n;
  const int64_t off_costs = off_qids + 4 * n;
  int64_t off_lists = off_costs + 8 * n;
  if (!opt.binary_path.empty()) {
    bin_fd = open_output(opt.binary_path);
    std::vector<char> head(static_cast<std::size_t>(off_counts));
    std::memcpy(head.data(), kBinaryHeader, kBinaryHeaderSize);
    const auto count32 = static_cast<int32_t>(n);
    std::memcpy(head.data() + kBinaryHeaderSize, &count32, 4);
    pwrite_all(bin_fd, head.data(), head.size(), 0, opt.binary_path);
  }

  // Blocks are made in rounds, one per thread, and written in order.
  const unsigned width = opt.threads;
  std::vector<Block> round(width);
  int64_t pairs = 0, positives = 0, text_bytes = 0;
  int32_t highest = 0;
  const std::vector<int32_t> zero_qids(kBlockExamples, 0);
  const std::vector<double> unit_costs(kBlockExamples, 1.0);

  for (int64_t start = 0; start < blocks; start += width) {
    const auto in_round = static_cast<unsigned>(std::min<int64_t>(width, blocks - start));
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < in_round; ++t)
      workers.emplace_back(make_block, std::cref(opt), std::cref(draw), start + t,
                           std::ref(round[t]));
    make_block(opt, draw, start, round[0]);
    for (auto &w : workers) w.join();

    for (unsigned t = 0; t < in_round; ++t) {
      const Block &b = round[t];
      write_all(text_fd, b.text.data(), b.text.size(), opt.text_path);
      text_bytes += static_cast<int64_t>(b.text.size());
      const auto m = static_cast<int64_t>(b.labels.size());
      pairs += static_cast<int64_t>(b.pairs.size()) - m;
      positives += b.positives;
      highest = std::max(highest, b.highest);
      if (bin_fd >= 0) {
        const int64_t first = (start + t) * kBlockExamples;
        const auto mm = static_cast<std::size_t>(m);
        pwrite_all(bin_fd, b.pair_counts.data(), 4 * mm, off_counts + 4 * first, opt.binary_path);
        pwrite_all(bin_fd, b.labels.data(), 8 * mm, off_labels + 8 * first, opt.binary_path);
        pwrite_all(bin_fd, zero_qids.data(), 4 * mm, off_qids + 4 * first, opt.binary_path);
        pwrite_all(bin_fd, unit_costs.data(), 8 * mm, off_costs + 8 * first, opt.binary_path);
        const std::size_t list_bytes = b.pairs.size() * sizeof(PairRecord);
        pwrite_all(bin_fd, b.pairs.data(), list_bytes, off_lists, opt.binary_path);
        off_lists += static_cast<int64_t>(list_bytes);
      }
    }
  }
  if (text_fd != STDOUT_FILENO && ::close(text_fd) != 0)
    fail("cannot close " + opt.text_path + ": " + std::strerror(errno));
  if (bin_fd >= 0 && bin_fd != STDOUT_FILENO && ::close(bin_fd) != 0)
    fail("cannot close " + opt.binary_path + ": " + std::strerror(errno));

  std::fprintf(
      stderr, "examples=%lld nonzeros=%lld highest_feature=%d positive=%.4f text_bytes=%lld\n",
      static_cast<long long>(n), static_cast<long long>(pairs), highest,
      static_cast<double>(positives) / static_cast<double>(n), static_cast<long long>(text_bytes));
  return 0;
}
