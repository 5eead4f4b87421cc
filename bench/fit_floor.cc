// fit_floor: where training from a caller's CSR matrix spends its time, and
// the floors beside it. Reads FILE into CSR arrays (float64, as
// tallow.read_examples gives them to Python) and into records, then times,
// each R rounds (the median printed):
//   touch_{64,32}_seconds   one thread reading every index and value once
//   floor_{64,32}_seconds   one thread, K passes of each row's product with a
//                           dense float weight list, nothing else
//   floor_records_seconds   the same over the records tallow_fit trains
//   rows_of_seconds         CsrRows::of for training (the check pass, norms)
//   train_{64,32}_seconds   train() on those rows, K passes, and its steps
//                           (radius, set_up, passes, error_count) apart
//   train_{64,32}_zero      the same with 0 passes
//   train_records_seconds   train() on the records, K passes (tallow_fit's
//                           way), its passes apart
// Prints one "key=value" line per figure. With --eighths 5,6,default (say),
// only the perceptron (set-up and passes) on the float64 rows is timed, with
// that many eighths of the values rounded once in the set-up (default: the
// perceptron's own share), the shares taken in turn in every round; the
// median and the range of each are printed, and the median time of the
// set-up and of each pass.
//
//   fit_floor FILE [--iterations K] [--rounds R] [--eighths LIST]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "csr_rows.h"
#include "perceptron.h"
#include "records.h"
#include "tallow.hpp"

namespace {

using tallow_bench::Clock;
using tallow_bench::seconds_since;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

template <typename V>
__attribute__((noipa)) double csr_products(const int64_t *starts, const int32_t *columns,
                                           const V *values, std::size_t rows, const float *w) {
  double total = 0.0;
  for (std::size_t i = 0; i < rows; ++i) {
    double s0 = 0.0, s1 = 0.0;
    int64_t k = starts[i];
    const int64_t e = starts[i + 1];
    for (; k + 2 <= e; k += 2) {
      // Asked for as far ahead as the trainer's kernel asks.
      if ((k & 6) == 0) {
        __builtin_prefetch(values + k + 1024);
        __builtin_prefetch(columns + k + 1024);
      }
      s0 += double(w[columns[k]]) * double(static_cast<float>(values[k]));
      s1 += double(w[columns[k + 1]]) * double(static_cast<float>(values[k + 1]));
    }
    if (k < e) s0 += double(w[columns[k]]) * double(static_cast<float>(values[k]));
    total += s0 + s1;
  }
  return total;
}

__attribute__((noipa)) double record_products(const Document *docs, std::size_t rows,
                                              const float *w) {
  double total = 0.0;
  for (std::size_t i = 0; i < rows; ++i) {
    double s0 = 0.0, s1 = 0.0;
    const FeaturePair *x = docs[i].features;
    for (; x[0].feature != 0 && x[1].feature != 0; x += 2) {
      if ((reinterpret_cast<std::uintptr_t>(x) & 63) < 16)
        __builtin_prefetch(reinterpret_cast<const char *>(x) + 1024);
      s0 += double(w[x[0].feature - 1]) * double(x[0].value);
      s1 += double(w[x[1].feature - 1]) * double(x[1].value);
    }
    if (x[0].feature != 0) s0 += double(w[x[0].feature - 1]) * double(x[0].value);
    total += s0 + s1;
  }
  return total;
}

template <typename V>
__attribute__((noipa)) double touch(const int32_t *columns, const V *values, std::size_t n) {
  int64_t c = 0;
  double v = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    c += columns[k];
    v += static_cast<double>(values[k]);
  }
  return v + static_cast<double>(c);
}

volatile double sink;

// The CPU time of the calling thread.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

const char *step_name(tallow::TrainingStep s) {
  switch (s) {
    case tallow::TrainingStep::radius:
      return "radius";
    case tallow::TrainingStep::set_up:
      return "set_up";
    case tallow::TrainingStep::passes:
      return "passes";
    default:
      return "error_count";
  }
}

// train() with each step timed from the end of the one before.
template <typename Trainer>
void timed_training(const char *key, int rounds, Trainer trainer) {
  std::vector<double> total;
  std::vector<std::vector<double>> steps(4);
  for (int r = 0; r < rounds; ++r) {
    tallow::TrainingOptions how;
    auto last = Clock::now();
    const auto start = last;
    how.after_step = [&](tallow::TrainingStep s, const tallow::Training &) {
      steps[static_cast<int>(s)].push_back(seconds_since(last));
      last = Clock::now();
    };
    tallow::Result<tallow::Training> t = trainer(how);
    total.push_back(seconds_since(start));
    if (!t) {
      std::fprintf(stderr, "fit_floor: %s\n", t.error().what().c_str());
      std::exit(1);
    }
  }
  std::printf("%s_seconds=%.4f\n", key, median(total));
  for (int s = 0; s < 4; ++s) {
    std::printf("%s_%s_seconds=%.4f\n", key, step_name(static_cast<tallow::TrainingStep>(s)),
                median(steps[s]));
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fit_floor FILE [--iterations K] [--rounds R]\n");
    return 2;
  }
  int passes = 10, rounds = 3;
  std::string only;
  std::vector<int> eighths;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--iterations") == 0) passes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--eighths") == 0) {
      // A comma-separated list of 0..8, or "default" for the perceptron's own share.
      for (const char *c = argv[i + 1]; *c != 0;) {
        eighths.push_back(std::strncmp(c, "default", 7) == 0 ? -1 : std::atoi(c));
        c = std::strchr(c, ',');
        if (c == nullptr) break;
        ++c;
      }
    }
  }
  tallow::Result<tallow::CsrExamples> read = tallow::read_examples_csr(argv[1]);
  tallow::Result<tallow::ExampleSet> records = tallow::read_examples(argv[1]);
  if (!read || !records) {
    std::fprintf(stderr, "fit_floor: cannot read %s\n", argv[1]);
    return 1;
  }
  const tallow::CsrExamples &m = *read;
  const std::size_t n = m.rows, nnz = m.nonzeros;
  std::vector<float> data32(m.data.get(), m.data.get() + nnz);
  std::vector<float> w(static_cast<std::size_t>(m.highest_feature) + 1);
  for (std::size_t f = 0; f < w.size(); ++f) w[f] = static_cast<float>(f % 7) - 3.0f;
  std::printf("rows=%zu\nnonzeros=%zu\nhighest=%d\n", n, nnz, m.highest_feature);

  auto time_it = [&](const char *key, auto fn) {
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      sink = fn();
      t.push_back(seconds_since(start));
    }
    std::printf("%s_seconds=%.4f\n", key, median(t));
  };
  auto floors = [&] {
    time_it("touch_64", [&] { return touch(m.indices.get(), m.data.get(), nnz); });
    time_it("touch_32", [&] { return touch(m.indices.get(), data32.data(), nnz); });
    time_it("floor_64", [&] {
      double s = 0.0;
      for (int p = 0; p < passes; ++p)
        s += csr_products(m.indptr.get(), m.indices.get(), m.data.get(), n, w.data());
      return s;
    });
    time_it("floor_32", [&] {
      double s = 0.0;
      for (int p = 0; p < passes; ++p)
        s += csr_products(m.indptr.get(), m.indices.get(), data32.data(), n, w.data());
      return s;
    });
    time_it("floor_records", [&] {
      double s = 0.0;
      for (int p = 0; p < passes; ++p) s += record_products(records->documents(), n, w.data() + 1);
      return s;
    });
  };
  if (only.empty() && eighths.empty()) floors();

  tallow::CsrMatrixView view;
  view.rows = n;
  view.columns = static_cast<std::size_t>(m.highest_feature);
  view.nonzeros = nnz;
  view.indptr = m.indptr.get();
  view.indices = m.indices.get();
  view.data = m.data.get();
  std::vector<double> rows_of;
  tallow::Result<tallow::CsrRows> rows64 = tallow::CsrRows::of(view, true);
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    rows64 = tallow::CsrRows::of(view, true);
    rows_of.push_back(seconds_since(start));
  }
  std::printf("rows_of_seconds=%.4f\n", median(rows_of));
  tallow::CsrMatrixView view32 = view;
  view32.data = data32.data();
  view32.data_64 = false;
  tallow::Result<tallow::CsrRows> rows32 = tallow::CsrRows::of(view32, true);
  if (!rows64 || !rows32) {
    std::fprintf(stderr, "fit_floor: the rows were refused\n");
    return 1;
  }
  const double *labels = m.labels.get();
  // The perceptron alone (set-up and passes) on the float64 rows, with the
  // first rows' values rounded once in the set-up (its default) and with
  // none rounded, in turn.
  {
    const tallow::CsrRowsStorage &st = rows64->storage();
    const tallow::CsrRowsView<double> v{
        st.starts,         st.columns, static_cast<const double *>(st.values),
        st.norm_sq.data(), labels,     static_cast<int32_t>(n)};
    const double radius = tallow::data_radius_from_norms(v);
    if (!eighths.empty()) {
      // Shares rounded once, in eighths of the values, taken in turn in
      // every round so that each is timed beside the others.
      std::vector<std::vector<double>> t(eighths.size()), cpu(eighths.size());
      // The set-up (0) and each pass apart.
      std::vector<std::vector<std::vector<double>>> steps(eighths.size());
      std::vector<int32_t> rows_rounded(eighths.size());
      for (int r = 0; r < rounds; ++r) {
        for (std::size_t j = 0; j < eighths.size(); ++j) {
          const std::size_t s = (j + static_cast<std::size_t>(r)) % eighths.size();
          std::vector<FeaturePair> w(static_cast<std::size_t>(m.highest_feature) + 1);
          const double cpu_start = thread_seconds();
          const auto start = Clock::now();
          tallow::BasicPerceptron<tallow::CsrRowsView<double>> p(
              v, w.data(), m.highest_feature, radius, tallow::Perceptron::kLeastRoom, 0,
              eighths[s] < 0 ? tallow::Perceptron::kRoundedShare
                             : nnz / 8 * static_cast<std::size_t>(eighths[s]));
          steps[s].resize(static_cast<std::size_t>(passes) + 1);
          steps[s][0].push_back(seconds_since(start));
          auto last = Clock::now();
          p.train(passes, [&](int32_t done) {
            steps[s][static_cast<std::size_t>(done)].push_back(seconds_since(last));
            last = Clock::now();
          });
          t[s].push_back(seconds_since(start));
          cpu[s].push_back(thread_seconds() - cpu_start);
          rows_rounded[s] = p.rounded_rows();
        }
      }
      // Each share's time over the first share's in the same round; the
      // CPU time of the thread that runs the passes beside the wall time.
      std::vector<std::vector<double>> ratio(eighths.size()), cpu_ratio(eighths.size());
      for (std::size_t s = 0; s < eighths.size(); ++s) {
        for (int r = 0; r < rounds; ++r) {
          ratio[s].push_back(t[s][r] / t[0][r]);
          cpu_ratio[s].push_back(cpu[s][r] / cpu[0][r]);
        }
        for (auto *x : {&t[s], &cpu[s], &ratio[s], &cpu_ratio[s]}) std::sort(x->begin(), x->end());
        const std::string name = eighths[s] < 0 ? "default" : std::to_string(eighths[s]);
        std::printf(
            "perceptron_64_eighths_%s_seconds=%.4f (%.4f..%.4f) over_first=%.3f (%.3f..%.3f) "
            "cpu=%.4f (%.4f..%.4f) cpu_over_first=%.3f (%.3f..%.3f) rows_rounded=%d\n",
            name.c_str(), median(t[s]), t[s].front(), t[s].back(), median(ratio[s]),
            ratio[s].front(), ratio[s].back(), median(cpu[s]), cpu[s].front(), cpu[s].back(),
            median(cpu_ratio[s]), cpu_ratio[s].front(), cpu_ratio[s].back(), rows_rounded[s]);
        std::printf("perceptron_64_eighths_%s_set_up_and_passes=", name.c_str());
        for (std::size_t k = 0; k < steps[s].size(); ++k)
          std::printf("%s%.4f", k == 0 ? "" : ",", median(steps[s][k]));
        std::printf("\n");
      }
      return 0;
    }
    std::vector<double> rounded, direct;
    int32_t rows_rounded = 0;
    for (int r = 0; r < 2 * rounds; ++r) {
      const bool round = r % 2 == 0;
      std::vector<FeaturePair> w(static_cast<std::size_t>(m.highest_feature) + 1);
      const auto start = Clock::now();
      tallow::BasicPerceptron<tallow::CsrRowsView<double>> p(
          v, w.data(), m.highest_feature, radius, tallow::Perceptron::kLeastRoom, 0,
          round ? tallow::Perceptron::kRoundedShare : 0);
      p.train(passes);
      (round ? rounded : direct).push_back(seconds_since(start));
      if (round) rows_rounded = p.rounded_rows();
    }
    std::printf(
        "perceptron_64_rounded_seconds=%.4f\nperceptron_64_seconds=%.4f\n"
        "rows_rounded=%d\n",
        median(rounded), median(direct), rows_rounded);
  }
  if (only == "perceptron") return 0;
  for (int k : {passes, 0}) {
    const std::string suffix = k == 0 ? "_zero" : "";
    if (only == "train_64") {
      if (k == 0) break;
      timed_training("train_64", rounds, [&](const tallow::TrainingOptions &how) {
        return tallow::train(*rows64, labels, k, {}, how);
      });
      continue;
    }
    timed_training(("train_64" + suffix).c_str(), rounds, [&](const tallow::TrainingOptions &how) {
      return tallow::train(*rows64, labels, k, {}, how);
    });
    timed_training(("train_32" + suffix).c_str(), rounds, [&](const tallow::TrainingOptions &how) {
      return tallow::train(*rows32, labels, k, {}, how);
    });
    timed_training(
        ("train_records" + suffix).c_str(), rounds,
        [&](const tallow::TrainingOptions &how) { return tallow::train(*records, k, {}, how); });
  }
  return 0;
}
