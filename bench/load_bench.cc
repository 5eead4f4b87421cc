// load_bench: loads an example file through the library with a chosen number
// of reading threads, then trains on it as tallow_fit does, timing the load
// and each training step separately. Prints one "key=value" line per figure.
//
//   load_bench FILE [--threads N] [--iterations K] [--model OUT]
//              [--write-binary OUT] [--plain-estimate]
//
// --model writes the learned rule as tallow_fit would (text model file), so
// runs with different thread counts can be compared byte for byte.
// --write-binary stores the loaded set as a binary example file.
// --plain-estimate trains with the baseline estimate kernel even where the
// processor has the wider one (the model is the same).
#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "error_report.h"
#include "fileio.h"
#include "perceptron.h"
#include "threads.h"
#include "training_run.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: load_bench FILE [--threads N] [--iterations K] [--model OUT]\n"
               "                  [--write-binary OUT] [--plain-estimate]\n"
               "N = 0 (the default) uses every core; K defaults to 10.\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  const char *path = nullptr;
  const char *model_path = nullptr;
  const char *binary_path = nullptr;
  unsigned threads = 0;
  int32_t iterations = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--threads") {
      threads = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
    } else if (arg == "--iterations") {
      iterations = static_cast<int32_t>(std::strtol(value(), nullptr, 10));
    } else if (arg == "--model") {
      model_path = value();
    } else if (arg == "--write-binary") {
      binary_path = value();
    } else if (arg == "--plain-estimate") {
      tallow::use_plain_estimate(true);
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      usage();
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      usage();
    }
  }
  if (path == nullptr) usage();

  tallow::set_default_threads(threads);
  struct stat st {};
  const bool regular = ::stat(path, &st) == 0 && S_ISREG(st.st_mode);

  Document *docs = nullptr;
  double *labels = nullptr;
  int32_t highest = 0, count = 0;
  auto start = Clock::now();
  const int32_t binary = ORVL_read_documents(path, &docs, &labels, &highest, &count);
  const double load_s = seconds_since(start);

  int64_t nonzeros = 0;
  for (int32_t i = 0; i < count; ++i) {
    const FeaturePair *p = docs[i].features;
    while (p->feature != 0) ++p;
    nonzeros += p - docs[i].features;
  }
  // The set's own size in memory: every list with its terminator, the
  // Document records, the labels and the trainer's weight list.
  const int64_t set_bytes = (nonzeros + count) * static_cast<int64_t>(sizeof(FeaturePair)) +
                            static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(Document)) +
                            static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(double)) +
                            (static_cast<int64_t>(highest) + 1) *
                                static_cast<int64_t>(sizeof(FeaturePair));

  if (binary_path != nullptr) ORVL_write_documents(binary_path, docs, labels, count, 1);

  // Trained as tallow_fit trains, with each step timed on its own.
  tallow::TrainingRun training(tallow::ExampleRecordsView{docs, labels, count}, highest,
                               static_cast<std::size_t>(nonzeros), path);
  double step_seconds[4] = {};
  tallow::TrainingHooks hooks;
  hooks.before_step = [&](tallow::TrainingStep, const tallow::TrainingFigures &) { start = Clock::now(); };
  hooks.after_step = [&](tallow::TrainingStep step, const tallow::TrainingFigures &) {
    step_seconds[static_cast<int>(step)] = seconds_since(start);
  };
  const tallow::Result<tallow::TrainingFigures> figures = training.run(iterations, hooks);
  if (!figures) tallow::die(figures.error());
  const double radius_s = step_seconds[static_cast<int>(tallow::TrainingStep::radius)];
  const double setup_s = step_seconds[static_cast<int>(tallow::TrainingStep::set_up)];
  const double train_s = step_seconds[static_cast<int>(tallow::TrainingStep::passes)];
  const double errors_s = step_seconds[static_cast<int>(tallow::TrainingStep::error_count)];
  const double radius = figures->radius;
  const int32_t passes = figures->passes_run;
  const int32_t errors = figures->errors;

  if (model_path != nullptr) {
    tallow::ModelFile model = training.model(tallow::TrainingRun::Names::trained);
    ORVL_write_model(model_path, &model.model(), 0);
  }

  const double file_mb = regular ? static_cast<double>(st.st_size) / 1e6 : 0.0;
  // Per pass that ran: training ends early at a pass without a mistake.
  const double work = static_cast<double>(nonzeros) * passes;
  std::printf("file=%s\n", path);
  std::printf("binary=%d\n", binary != 0 ? 1 : 0);
  std::printf("threads=%u\n", tallow::default_threads());
  std::printf("file_bytes=%lld\n", regular ? static_cast<long long>(st.st_size) : -1LL);
  std::printf("examples=%d\n", count);
  std::printf("nonzeros=%" PRId64 "\n", nonzeros);
  std::printf("highest_feature=%d\n", highest);
  std::printf("set_bytes=%" PRId64 "\n", set_bytes);
  std::printf("iterations=%d\n", iterations);
  std::printf("passes_run=%d\n", passes);
  std::printf("estimate_kernel=%s\n",
              figures->kernel == tallow::EstimateKernel::kAvx2 ? "avx2" : "plain");
  std::printf("load_seconds=%.6f\n", load_s);
  std::printf("load_mb_per_s=%.1f\n", regular && load_s > 0 ? file_mb / load_s : 0.0);
  std::printf("load_ns_per_nonzero=%.3f\n",
              nonzeros > 0 ? load_s * 1e9 / static_cast<double>(nonzeros) : 0.0);
  std::printf("radius_seconds=%.6f\n", radius_s);
  std::printf("setup_seconds=%.6f\n", setup_s);
  std::printf("train_seconds=%.6f\n", train_s);
  std::printf("train_ns_per_nonzero_pass=%.4f\n", work > 0 ? train_s * 1e9 / work : 0.0);
  // The set-up beside one pass: where the lists are looked at while the
  // first pass begins, the part of it that the pass waits for is in
  // train_seconds.
  std::printf("setup_per_pass=%.4f\n", passes > 0 && train_s > 0 ? setup_s * passes / train_s : 0.0);
  std::printf("errors_seconds=%.6f\n", errors_s);
  std::printf("radius=%.17g\n", radius);
  std::printf("training_errors=%d\n", errors);
  return 0;
}
