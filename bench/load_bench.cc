// load_bench: loads an example file through the library with a chosen number
// of reading threads, then trains on it as tallow_fit does, timing the load
// and each training step separately. Prints one "key=value" line per figure.
//
//   load_bench FILE [--threads N] [--iterations K] [--model OUT]
//              [--write-binary OUT] [--plain-estimate]
//   load_bench FILE --parse-alone [--rounds R] [--parse-bytes N]
//
// --model writes the learned rule as tallow_fit would (text model file), so
// runs with different thread counts can be compared byte for byte.
// --write-binary stores the loaded set as a binary example file.
// --plain-estimate trains with the baseline estimate kernel even where the
// processor has the wider one (the model is the same).
// --parse-alone times the line parser by itself instead (see parse_alone
// below): the text already in memory, the pairs' room already touched, one
// thread, R rounds (default 5), over the first N bytes (cut at a line end;
// default the whole file). Beside it, a bare first touch of fresh memory of
// the size the loaded pairs take. Run under callgrind with
// --collect-atstart=no, only the parse is counted (instructions per pair).
#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <algorithm>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TALLOW_PARSE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define TALLOW_PARSE_COLLECT() ((void)0)
#endif

#include "error_report.h"
#include "example_line.h"
#include "huge_pages.h"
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
               "       load_bench FILE --parse-alone [--rounds R] [--parse-bytes N]\n"
               "N = 0 (the default) uses every core; K defaults to 10.\n");
  std::exit(2);
}

// ---- The parse alone ------------------------------------------------------

struct ParseFigures {
  int64_t bytes = 0, lines = 0, pairs = 0;
  std::vector<double> seconds;  // one per round
  double touch_seconds = 0;     // a bare first touch of set_bytes of fresh memory
  int64_t set_bytes = 0;
};

// Every line of text through the records' line parser, its pairs one list
// after the other into out (room for all of them). Not inlined, so that a
// profile names it; the toggles make callgrind count this alone.
[[gnu::noinline]] bool parse_text(const std::vector<char> &text, FeaturePair *out,
                                  ParseFigures &f) {
  TALLOW_PARSE_COLLECT();
  const char *p = text.data();
  const char *const end = p + text.size();
  FeaturePair *list = out;
  int64_t lines = 0, pairs = 0;
  bool ok = true;
  while (p < end) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char *line_end = nl != nullptr ? nl + 1 : end;
    tallow::ParsedLine r;
    if (!tallow::parse_example_line(p, line_end, list, INT64_MAX, r)) {
      ok = false;
      break;
    }
    list += r.pairs + 1;
    pairs += r.pairs;
    ++lines;
    p = line_end;
  }
  TALLOW_PARSE_COLLECT();
  f.lines = lines;
  f.pairs = pairs;
  return ok;
}

// Writes a byte into every page of bytes of fresh memory, asking for huge
// pages as the pair blocks do: what the loaded set's first touch costs at
// the least, whatever writes it.
double bare_touch_seconds(std::size_t bytes) {
  const std::size_t size = bytes + tallow::kHugePage;
  void *block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return 0.0;
  tallow::ask_for_huge_pages(block, size);
  const auto start = Clock::now();
  volatile char *c = static_cast<char *>(block);
  for (std::size_t at = 0; at < size; at += 4096) c[at] = 1;
  const double s = seconds_since(start);
  ::munmap(block, size);
  return s;
}

int parse_alone(const char *path, int rounds, int64_t byte_limit) {
  std::FILE *file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "load_bench: cannot open %s\n", path);
    return 1;
  }
  std::vector<char> text;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) {
    text.insert(text.end(), buf, buf + n);
    if (byte_limit > 0 && static_cast<int64_t>(text.size()) >= byte_limit) break;
  }
  std::fclose(file);
  if (byte_limit > 0 && static_cast<int64_t>(text.size()) > byte_limit) {
    // Cut behind the last line end within the limit.
    auto cut = text.begin() + byte_limit;
    while (cut != text.begin() && cut[-1] != '\n') --cut;
    text.erase(cut, text.end());
  }
  ParseFigures f;
  f.bytes = static_cast<int64_t>(text.size());
  // Room for every pair the text can hold, touched before the clock runs.
  std::size_t room = 0;
  for (const char *p = text.data(), *end = p + text.size(); p < end;) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char *line_end = nl != nullptr ? nl + 1 : end;
    room += tallow::max_pairs_in_line(static_cast<std::size_t>(line_end - p)) + 1;
    p = line_end;
  }
  std::vector<FeaturePair> out(room);
  for (int round = 0; round < std::max(rounds, 1); ++round) {
    const auto start = Clock::now();
    if (!parse_text(text, out.data(), f)) {
      std::fprintf(stderr, "load_bench: %s does not parse\n", path);
      return 1;
    }
    f.seconds.push_back(seconds_since(start));
  }
  // The loaded set's bytes: the lists with their terminators.
  f.set_bytes = (f.pairs + f.lines) * static_cast<int64_t>(sizeof(FeaturePair));
  f.touch_seconds = bare_touch_seconds(static_cast<std::size_t>(f.set_bytes));

  std::vector<double> sorted = f.seconds;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  const double mb = static_cast<double>(f.bytes) / 1e6;
  std::printf("file=%s\n", path);
  std::printf("parse_bytes=%" PRId64 "\n", f.bytes);
  std::printf("parse_lines=%" PRId64 "\n", f.lines);
  std::printf("parse_pairs=%" PRId64 "\n", f.pairs);
  std::printf("parse_rounds=%zu\n", f.seconds.size());
  std::printf("parse_seconds=%.6f\n", median);
  std::printf("parse_mb_per_s=%.1f\n", mb / median);
  std::printf("parse_mb_per_s_min=%.1f\n", mb / sorted.back());
  std::printf("parse_mb_per_s_max=%.1f\n", mb / sorted.front());
  std::printf("parse_ns_per_pair=%.3f\n", f.pairs > 0 ? median * 1e9 / static_cast<double>(f.pairs) : 0.0);
  std::printf("touch_bytes=%" PRId64 "\n", f.set_bytes);
  std::printf("touch_seconds=%.6f\n", f.touch_seconds);
  // As MB/s of the text whose set it is, beside load_mb_per_s.
  std::printf("touch_text_mb_per_s=%.1f\n", f.touch_seconds > 0 ? mb / f.touch_seconds : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *path = nullptr;
  const char *model_path = nullptr;
  const char *binary_path = nullptr;
  unsigned threads = 0;
  int32_t iterations = 10;
  bool parse_only = false;
  int rounds = 5;
  int64_t parse_bytes = 0;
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
    } else if (arg == "--parse-alone") {
      parse_only = true;
    } else if (arg == "--rounds") {
      rounds = static_cast<int>(std::strtol(value(), nullptr, 10));
    } else if (arg == "--parse-bytes") {
      parse_bytes = std::strtoll(value(), nullptr, 10);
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
  if (parse_only) return parse_alone(path, rounds, parse_bytes);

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
