// decide_bench: the decision values of a caller's CSR matrix (float64 values,
// int32 columns and row starts, as scipy holds a matrix of this size) beside
// the floor under them, on all cores. Prints one "key=value" line per figure
// (medians over the rounds, each round running every step once, in turn).
//
//   decide_bench FILE [--passes K] [--rounds R] [--threads N]
//
// The rows of FILE are trained on for K passes (default 10) as the Python
// Perceptron trains them, the rule taken as its text model file holds it;
// then each round times
//   start_seconds     workers started and joined, doing nothing;
//   touch_seconds     a bare read of every value and column, the rows cut
//                     among the workers as the decisions cut them;
//   double_seconds    the same products of the rule's float weights and the
//                     values rounded to float, summed per row in double and
//                     written out: the loop without extended precision and
//                     without any look at the entries;
//   extended_seconds  the same products summed per row in extended precision,
//                     one row after the other, as the rule sums them, and
//                     without any look at the entries (its values must be
//                     the decisions' own: extended_same_as_decide=1);
//   decide_seconds    tallow::decision_values on the matrix (the checks, the
//                     extended-precision sums, the values written).
// Each also as _cpu_seconds, the CPU time of the process over the step (all
// threads), which other work on a shared machine inflates less than the
// wall clock. Rates are MB/s of the values and columns read.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "parallel.h"
#include "tallow.hpp"
#include "threads.h"

namespace {

using tallow_bench::Clock;
using tallow_bench::seconds_since;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: decide_bench FILE [--passes K] [--rounds R] [--threads N]\n"
               "K defaults to 10, R to 5; N = 0 (the default) uses every core.\n");
  std::exit(2);
}

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "decide_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T value_or_fail(tallow::Result<T> r) {
  if (!r) fail(r.error().message);
  return std::move(*r);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The rule's weights by column (column c is feature c + 1), as floats; the
// trainer's model is one support vector, whose alpha scales the sum.
struct Weights {
  std::vector<float> by_column;
  double alpha = 1.0;
  double b = 0.0;
};

Weights weights_of(const tallow::ModelFile &file) {
  const Model &m = file.model();
  Weights w;
  w.b = m.b;
  if (m.sv_count != 2) fail("the rule is not one support vector");
  w.alpha = m.alphas[1];
  const FeaturePair *f = m.support_vectors[1]->features;
  int32_t highest = 0;
  for (const FeaturePair *p = f; p->feature != 0; ++p) highest = std::max(highest, p->feature);
  w.by_column.assign(static_cast<std::size_t>(highest), 0.0f);
  for (const FeaturePair *p = f; p->feature != 0; ++p)
    w.by_column[static_cast<std::size_t>(p->feature - 1)] = p->value;
  return w;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) usage();
  const std::string path = argv[1];
  int passes = 10, rounds = 5;
  unsigned threads = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage();
    const long n = std::strtol(argv[++i], nullptr, 10);
    if (arg == "--passes") {
      passes = static_cast<int>(n);
    } else if (arg == "--rounds") {
      rounds = static_cast<int>(n);
    } else if (arg == "--threads") {
      threads = static_cast<unsigned>(n);
    } else {
      usage();
    }
  }
  if (rounds < 1 || passes < 0) usage();
  threads = tallow::thread_count(threads);
  tallow::Options options;
  options.threads = threads;

  const tallow::CsrExamples csr = value_or_fail(tallow::read_examples_csr(path, options));
  const std::size_t rows = csr.rows, nnz = csr.nonzeros;
  if (nnz > static_cast<std::size_t>(INT32_MAX)) fail("more nonzeros than int32 row starts hold");
  std::vector<int32_t> indptr(rows + 1);
  for (std::size_t i = 0; i <= rows; ++i) indptr[i] = static_cast<int32_t>(csr.indptr[i]);
  const int32_t *starts = indptr.data();
  const int32_t *columns = csr.indices.get();
  const double *data = csr.data.get();
  const std::size_t width = static_cast<std::size_t>(csr.highest_feature);

  tallow::CsrMatrixView view;
  view.rows = rows;
  view.columns = width;
  view.nonzeros = nnz;
  view.indptr = starts;
  view.indices = columns;
  view.data = data;
  view.indptr_64 = false;
  view.indices_64 = false;
  view.data_64 = true;

  const tallow::CsrRows training = value_or_fail(tallow::CsrRows::of(view, true, options));
  const tallow::Training trained =
      value_or_fail(tallow::train(training, csr.labels.get(), passes, options));
  const tallow::ModelFile model = value_or_fail(tallow::text_form(trained.model, options));
  const Weights w = weights_of(model);
  const float *weight = w.by_column.data();
  const int64_t weight_count = static_cast<int64_t>(w.by_column.size());

  const tallow::Ranges ranges = tallow::split(rows, threads, 1024);
  std::vector<double> values(rows), plain(rows), extended(rows);
  std::vector<uint64_t> sink(ranges.workers);

  // The steps of a round, each timed by the wall clock and by the CPU time
  // of the process (which a machine shared with other work inflates less).
  struct Step {
    const char *name;
    std::function<void()> run;
    std::vector<double> wall = {}, cpu = {};
  };
  std::vector<Step> steps;
  steps.push_back({"start", [&] {
                     tallow::parallel_for(
                         ranges, [&](std::size_t, std::size_t, unsigned r) { sink[r] = r; });
                   }});
  steps.push_back({"touch", [&] {
                     tallow::parallel_for(
                         ranges, [&](std::size_t from, std::size_t to, unsigned r) {
                           uint64_t acc = 0;
                           const std::size_t b = static_cast<std::size_t>(starts[from]);
                           const std::size_t e = static_cast<std::size_t>(starts[to]);
                           for (std::size_t k = b; k < e; ++k) {
                             uint64_t bits;
                             std::memcpy(&bits, &data[k], sizeof bits);
                             acc += bits ^ static_cast<uint32_t>(columns[k]);
                           }
                           sink[r] = acc;
                         });
                   }});
  steps.push_back({"double", [&] {
                     tallow::parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned) {
                       for (std::size_t i = from; i < to; ++i) {
                         double sum = 0.0;
                         for (int32_t k = starts[i]; k < starts[i + 1]; ++k) {
                           const int64_t c = columns[k];
                           if (c < weight_count) {
                             sum += static_cast<double>(weight[c]) *
                                    static_cast<double>(static_cast<float>(data[k]));
                           }
                         }
                         plain[i] = w.alpha * sum - w.b;
                       }
                     });
                   }});
  steps.push_back({"extended", [&] {
                     tallow::parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned) {
                       for (std::size_t i = from; i < to; ++i) {
                         long double sum = 0.0L;
                         for (int32_t k = starts[i]; k < starts[i + 1]; ++k) {
                           const int64_t c = columns[k];
                           if (c < weight_count) {
                             sum += static_cast<long double>(weight[c]) *
                                    static_cast<long double>(static_cast<float>(data[k]));
                           }
                         }
                         extended[i] =
                             static_cast<double>(0.0L + static_cast<long double>(w.alpha) * sum -
                                                 static_cast<long double>(w.b));
                       }
                     });
                   }});
  steps.push_back({"decide", [&] {
                     const tallow::Result<tallow::MatrixEntries> seen =
                         tallow::decision_values(model, view, values.data(), options);
                     if (!seen) fail(seen.error().message);
                   }});
  for (int round = 0; round < rounds; ++round) {
    for (Step &step : steps) {
      const double cpu = cpu_seconds();
      const Clock::time_point t = Clock::now();
      step.run();
      step.wall.push_back(seconds_since(t));
      step.cpu.push_back(cpu_seconds() - cpu);
    }
  }

  // The double sums stand beside the exact ones: they may differ in the last
  // bits, never by more than a rounding of the sum allows.
  double worst = 0.0;
  bool same = true;
  for (std::size_t i = 0; i < rows; ++i) {
    worst = std::max(worst, std::abs(values[i] - plain[i]));
    same &= std::memcmp(&values[i], &extended[i], sizeof(double)) == 0;
  }
  uint64_t all = 0;
  for (uint64_t s : sink) all += s;

  const double mb = static_cast<double>(nnz) * (sizeof(double) + sizeof(int32_t)) / 1e6;
  std::printf("rows=%zu\nnonzeros=%zu\nthreads=%u\nworkers=%u\n", rows, nnz, threads,
              ranges.workers);
  for (const Step &step : steps) {
    const double wall = median(step.wall);
    std::printf("%s_seconds=%.6f\n%s_cpu_seconds=%.6f\n", step.name, wall, step.name,
                median(step.cpu));
    if (std::strcmp(step.name, "start") != 0)
      std::printf("%s_mb_per_s=%.0f\n", step.name, mb / wall);
  }
  std::printf("extended_same_as_decide=%d\n", same ? 1 : 0);
  std::printf("double_largest_difference=%.3g\n", worst);
  std::printf("touch_sink=%llu\n", static_cast<unsigned long long>(all & 1));
  return 0;
}
