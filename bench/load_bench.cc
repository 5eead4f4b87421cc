// load_bench: loads an example file through the library with a chosen number
// of reading threads, then trains on it as tallow_fit does, timing the load
// and each training step separately. Prints one "key=value" line per figure.
//
//   load_bench FILE [--threads N] [--iterations K] [--model OUT]
//              [--write-binary OUT] [--plain-estimate] [--rounds R]
//   load_bench FILE --parse-alone [--rounds R] [--parse-bytes N]
//
// --model writes the learned rule as tallow_fit would (text model file), so
// runs with different thread counts can be compared byte for byte.
// Beside the load, a bare first touch of fresh memory of the set's size, with
// as many threads as the load (touch_seconds, touch_mb_per_s).
// --write-binary stores the loaded set as a binary example file.
// --plain-estimate trains with the baseline estimate kernel even where the
// processor has the wider one (the model is the same).
// --rounds R (default 0, none) then trains R more times, each
// round timing the passes of the exact trainer and of the reference, a plain
// perceptron (float weights, double products summed in double in the list's
// order, no bound and no extended precision), over the same lists for the
// same number of passes, with the same weight layout, pass for pass in turn
// (the weights' way back into the list after the exact trainer's last pass,
// exact_hand_back_seconds, apart). The reference is timed only: no model
// ever comes from it.
// --parse-alone times the line parser by itself instead (see parse_alone
// below): the text already in memory, the pairs' room already touched, one
// thread, R rounds (default 5), over the first N bytes (cut at a line end;
// default the whole file). Beside it, a bare first touch of fresh memory of
// the size the loaded pairs take, and after each round a walk over the same
// text from blank to blank that does nothing else (the floor of the parse's
// loop, walk_mb_per_s). Run under callgrind with
// --collect-atstart=no, only the parse is counted (instructions per pair).
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TALLOW_PARSE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define TALLOW_PARSE_COLLECT() ((void)0)
#endif

#include "bench_clock.h"
#include "error_report.h"
#include "example_line.h"
#include "fileio.h"
#include "huge_pages.h"
#include "pair_run.h"
#include "perceptron.h"
#include "threads.h"
#include "training_run.h"
#include "weight_lookup.h"

namespace {

using tallow_bench::Clock;
using tallow_bench::seconds_since;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: load_bench FILE [--threads N] [--iterations K] [--model OUT]\n"
               "                  [--write-binary OUT] [--plain-estimate] [--rounds R]\n"
               "       load_bench FILE --parse-alone [--rounds R] [--parse-bytes N]\n"
               "N = 0 (the default) uses every core; K defaults to 10; R to 0 (5 with\n"
               "--parse-alone).\n");
  std::exit(2);
}

// One pass of the reference: a plain perceptron over the same lists, with
// its weights laid out as the exact trainer lays them out for the set
// (Lookup gives the weights of list i, as in weight_lookup.h), so that both
// look up the same memory in the same way. Each product of two floats is
// exact in double and the products are summed in double in the list's
// order; a mistake adds y times the values to the weights and y R^2 to the
// bias b, in double. The lists are plain (strictly increasing within
// 1..highest). Returns the number of mistakes. (Not inlined, so that a
// profile shows it on its own.)
template <typename Lookup>
__attribute__((noinline)) int64_t reference_pass(const Document *docs, const double *labels,
                                                 int32_t count, double r2, double &b,
                                                 Lookup lookup) {
  int64_t mistakes = 0;
  for (int32_t i = 0; i < count; ++i) {
    const FeaturePair *x = docs[i].features;
    const auto w = lookup(i);
    double d = 0.0;
    int32_t k = 0;
    for (; x[k].feature != 0; ++k) d += static_cast<double>(w[k]) * static_cast<double>(x[k].value);
    const double y = labels[i];
    if ((d + b) * y <= 0.0) {
      for (int32_t j = 0; j < k; ++j) {
        float &weight = w[j];
        weight =
            static_cast<float>(static_cast<double>(x[j].value) * y + static_cast<double>(weight));
      }
      b += y * r2;
      ++mistakes;
    }
  }
  return mistakes;
}

// The reference perceptron, with its weights in the layout the exact trainer
// chose: packed at f - 1, in the weight list's own pairs, or packed by slot
// in increasing order of the features that occur, with a slot for every
// pair.
class Reference {
 public:
  Reference(const Document *docs, const double *labels, int32_t count, int32_t highest,
            double radius, tallow::Perceptron::Layout layout)
      : docs_(docs), labels_(labels), count_(count), r2_(radius * radius), layout_(layout) {
    if (layout_ == tallow::Perceptron::kSlotted) {
      std::vector<int32_t> slot_of(static_cast<std::size_t>(highest) + 1, -1);
      for (int32_t i = 0; i < count; ++i) {
        for (const FeaturePair *p = docs[i].features; p->feature != 0; ++p) slot_of[p->feature] = 0;
      }
      int32_t next = 0;
      for (int32_t &slot : slot_of) {
        if (slot == 0) slot = next++;
      }
      weights_.resize(static_cast<std::size_t>(next));
      first_slot_.resize(static_cast<std::size_t>(count));
      for (int32_t i = 0; i < count; ++i) {
        first_slot_[i] = slots_.size();
        for (const FeaturePair *p = docs[i].features; p->feature != 0; ++p) {
          slots_.push_back(slot_of[p->feature]);
        }
      }
    } else {
      const std::size_t stride = layout_ == tallow::Perceptron::kList ? 2 : 1;
      weights_.resize(static_cast<std::size_t>(highest) * stride);
    }
  }

  // Back to the start: every weight and the bias 0.
  void reset() {
    std::fill(weights_.begin(), weights_.end(), 0.0f);
    b_ = 0.0;
  }

  // One pass; returns its mistakes.
  int64_t pass() {
    float *const w = weights_.data();
    switch (layout_) {
      case tallow::Perceptron::kSlotted:
        return reference_pass(docs_, labels_, count_, r2_, b_, [&](int32_t i) {
          return tallow::BySlot{w, slots_.data() + first_slot_[i]};
        });
      case tallow::Perceptron::kList:
        return reference_pass(docs_, labels_, count_, r2_, b_, [&](int32_t i) {
          return tallow::ByFeature<2>{w, docs_[i].features};
        });
      default:
        return reference_pass(docs_, labels_, count_, r2_, b_, [&](int32_t i) {
          return tallow::ByFeature<1>{w, docs_[i].features};
        });
    }
  }

 private:
  const Document *docs_;
  const double *labels_;
  int32_t count_;
  double r2_;
  tallow::Perceptron::Layout layout_;
  double b_ = 0.0;
  std::vector<float> weights_;
  std::vector<int32_t> slots_;
  std::vector<std::size_t> first_slot_;
};

// Whether every list is plain, as the reference takes them.
bool all_plain(const Document *docs, int32_t count, int32_t highest) {
  for (int32_t i = 0; i < count; ++i) {
    int32_t previous = 0;
    for (const FeaturePair *p = docs[i].features; p->feature != 0; ++p) {
      if (p->feature <= previous || p->feature > highest) return false;
      previous = p->feature;
    }
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// (slowest - fastest) / median.
double spread(const std::vector<double> &v) {
  if (v.empty()) return 0.0;
  const auto [low, high] = std::minmax_element(v.begin(), v.end());
  const double m = median(v);
  return m > 0 ? (*high - *low) / m : 0.0;
}

// ---- The parse alone ------------------------------------------------------

struct ParseFigures {
  int64_t bytes = 0, lines = 0, pairs = 0;
  std::vector<double> seconds;       // one per round
  std::vector<double> walk_seconds;  // the blank walk alone, one per round
  int64_t blanks = 0;
  double touch_seconds = 0;  // a bare first touch of set_bytes of fresh memory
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
    const char *nl =
        static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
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

// The floor of the parse's loop: a walk over the same text from blank to
// blank, each step found as the run of short items finds it (a 16-byte
// compare, then a jump behind the blank), and nothing else done. Returns the
// blanks found.
[[gnu::noinline]] int64_t walk_blanks(const std::vector<char> &text) {
  const char *p = text.data();
  const auto room = static_cast<std::size_t>(tallow::kRunRoom);
  const char *const last = p + (text.size() > room ? text.size() - room : 0);
  int64_t blanks = 0;
  for (; p < last; ++blanks) {
    const unsigned at = tallow::pair_run_detail::first_blank(p);
    p += at + 1;  // 17 when there is none among 16: 18 characters on
  }
  return blanks;
}

// Writes a byte into every page of bytes of fresh memory, asking for huge
// pages as the pair blocks do, with threads threads each on a slice of its
// own as the reading threads each fill their own blocks: what the loaded
// set's first touch costs at the least, whatever writes it.
double bare_touch_seconds(std::size_t bytes, unsigned threads) {
  const std::size_t size = bytes + tallow::kHugePage;
  void *block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return 0.0;
  tallow::ask_for_huge_pages(block, size);
  threads = std::max(threads, 1u);
  // Slices of whole huge pages, so that no page is shared by two threads.
  const std::size_t pages = (size + tallow::kHugePage - 1) / tallow::kHugePage;
  const std::size_t per_thread = (pages + threads - 1) / threads * tallow::kHugePage;
  auto touch = [&](std::size_t from) {
    volatile char *c = static_cast<char *>(block);
    const std::size_t to = std::min(size, from + per_thread);
    for (std::size_t at = from; at < to; at += 4096) c[at] = 1;
  };
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(touch, t * per_thread);
  touch(0);
  for (std::thread &w : workers) w.join();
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
    const char *nl =
        static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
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
    const auto walk_start = Clock::now();
    f.blanks = walk_blanks(text);
    f.walk_seconds.push_back(seconds_since(walk_start));
  }
  // The loaded set's bytes: the lists with their terminators.
  f.set_bytes = (f.pairs + f.lines) * static_cast<int64_t>(sizeof(FeaturePair));
  f.touch_seconds = bare_touch_seconds(static_cast<std::size_t>(f.set_bytes), 1);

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
  std::printf("parse_ns_per_pair=%.3f\n",
              f.pairs > 0 ? median * 1e9 / static_cast<double>(f.pairs) : 0.0);
  std::printf("touch_bytes=%" PRId64 "\n", f.set_bytes);
  std::printf("touch_seconds=%.6f\n", f.touch_seconds);
  // As MB/s of the text whose set it is, beside load_mb_per_s.
  std::printf("touch_text_mb_per_s=%.1f\n", f.touch_seconds > 0 ? mb / f.touch_seconds : 0.0);
  // The walk from blank to blank alone, in turn with the parse's rounds.
  std::vector<double> walk = f.walk_seconds;
  std::sort(walk.begin(), walk.end());
  std::printf("walk_blanks=%" PRId64 "\n", f.blanks);
  std::printf("walk_mb_per_s=%.1f\n", mb / walk[walk.size() / 2]);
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
  int32_t rounds = -1;  // unset: 0, or 5 rounds of the parse alone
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
      rounds = static_cast<int32_t>(std::strtol(value(), nullptr, 10));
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
  if (parse_only) return parse_alone(path, rounds < 0 ? 5 : rounds, parse_bytes);
  if (rounds < 0) rounds = 0;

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
  const int64_t set_bytes =
      (nonzeros + count) * static_cast<int64_t>(sizeof(FeaturePair)) +
      static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(Document)) +
      static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(double)) +
      (static_cast<int64_t>(highest) + 1) * static_cast<int64_t>(sizeof(FeaturePair));

  if (binary_path != nullptr) ORVL_write_documents(binary_path, docs, labels, count, 1);

  // Trained as tallow_fit trains, with each step timed on its own.
  tallow::TrainingRun training(tallow::ExampleRecordsView{docs, labels, count}, highest,
                               static_cast<std::size_t>(nonzeros), path);
  double step_seconds[4] = {};
  tallow::TrainingHooks hooks;
  hooks.before_step = [&](tallow::TrainingStep, const tallow::TrainingFigures &) {
    start = Clock::now();
  };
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
  // Per pass that ran: training ends early at a pass without a mistake.
  const double work = static_cast<double>(nonzeros) * passes;

  if (model_path != nullptr) {
    tallow::ModelFile model = training.model(tallow::TrainingRun::Names::trained);
    ORVL_write_model(model_path, &model.model(), 0);
  }

  // The rounds: the exact trainer trains again on a fresh weight list (its
  // set-up, on one thread, not timed) for as many passes as the training
  // above ran, and after each of its passes the reference runs one, so that
  // the two alternate pass by pass and share whatever else the machine is
  // doing. Each exact pass is timed from the end of the reference's pass
  // before it; the weights' way back into the list after the last pass
  // (which the reference has no need of) is timed on its own.
  std::vector<double> exact_ns, reference_ns, ratios, hand_back_s;
  bool rounds_agree = true;
  int64_t reference_mistakes = 0, exact_mistakes = 0;
  const char *layout = "";
  const bool plain = all_plain(docs, count, highest);
  if (rounds > 0 && passes > 0 && work > 0 && plain) {
    std::vector<FeaturePair> list(static_cast<std::size_t>(highest) + 1);
    std::unique_ptr<Reference> reference;
    const double pass_work = static_cast<double>(nonzeros);
    for (int32_t round = 0; round < rounds; ++round) {
      for (int32_t f = 1; f <= highest; ++f) list[f - 1] = FeaturePair{f, 0.0f};
      list[highest] = FeaturePair{0, 0.0f};
      tallow::Perceptron exact(tallow::ExampleRecordsView{docs, labels, count}, list.data(),
                               highest, radius, tallow::Perceptron::kLeastRoom, 1);
      if (reference == nullptr) {
        reference =
            std::make_unique<Reference>(docs, labels, count, highest, radius, exact.layout());
        layout = exact.layout() == tallow::Perceptron::kPacked    ? "packed"
                 : exact.layout() == tallow::Perceptron::kSlotted ? "slotted"
                                                                  : "list";
      }
      reference->reset();
      reference_mistakes = 0;
      double exact_s = 0.0, reference_s = 0.0;
      Clock::time_point mark = Clock::now();
      const int32_t ran = exact.train(passes, [&](int32_t) {
        const Clock::time_point end_of_exact = Clock::now();
        exact_s += std::chrono::duration<double>(end_of_exact - mark).count();
        reference_mistakes += reference->pass();
        mark = Clock::now();
        reference_s += std::chrono::duration<double>(mark - end_of_exact).count();
      });
      hand_back_s.push_back(seconds_since(mark));
      exact_mistakes = exact.updates();
      rounds_agree &= ran == passes && exact.bias() == figures->bias;
      exact_ns.push_back(exact_s * 1e9 / (pass_work * passes));
      reference_ns.push_back(reference_s * 1e9 / (pass_work * passes));
      ratios.push_back(reference_s > 0 ? exact_s / reference_s : 0.0);
    }
  }

  // Beside the load, a bare first touch of as much fresh memory as the set
  // takes, with as many threads as the load had.
  const double touch_s =
      bare_touch_seconds(static_cast<std::size_t>(set_bytes), tallow::default_threads());

  const double file_mb = regular ? static_cast<double>(st.st_size) / 1e6 : 0.0;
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
  std::printf("touch_seconds=%.6f\n", touch_s);
  // As MB/s of the file whose set it is, beside load_mb_per_s.
  std::printf("touch_mb_per_s=%.1f\n", regular && touch_s > 0 ? file_mb / touch_s : 0.0);
  std::printf("radius_seconds=%.6f\n", radius_s);
  std::printf("setup_seconds=%.6f\n", setup_s);
  std::printf("train_seconds=%.6f\n", train_s);
  std::printf("train_ns_per_nonzero_pass=%.4f\n", work > 0 ? train_s * 1e9 / work : 0.0);
  // The set-up beside one pass: where the lists are looked at while the
  // first pass begins, the part of it that the pass waits for is in
  // train_seconds.
  std::printf("setup_per_pass=%.4f\n",
              passes > 0 && train_s > 0 ? setup_s * passes / train_s : 0.0);
  std::printf("errors_seconds=%.6f\n", errors_s);
  std::printf("radius=%.17g\n", radius);
  std::printf("training_errors=%d\n", errors);
  if (!exact_ns.empty()) {
    auto list_of = [](const std::vector<double> &v) {
      std::string s;
      for (double x : v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.4f", s.empty() ? "" : ",", x);
        s += buf;
      }
      return s;
    };
    std::printf("rounds=%zu\n", exact_ns.size());
    std::printf("rounds_exact_ns=%s\n", list_of(exact_ns).c_str());
    std::printf("rounds_reference_ns=%s\n", list_of(reference_ns).c_str());
    std::printf("exact_ns_per_nonzero_pass=%.4f\n", median(exact_ns));
    std::printf("exact_spread=%.4f\n", spread(exact_ns));
    std::printf("reference_ns_per_nonzero_pass=%.4f\n", median(reference_ns));
    std::printf("reference_spread=%.4f\n", spread(reference_ns));
    std::printf("exact_over_reference=%.4f\n", median(ratios));
    std::printf("exact_over_reference_spread=%.4f\n", spread(ratios));
    // The exact rounds ran the passes of the training above and ended at
    // its bias; the mistakes (updates) of either over all its passes in the
    // last round, which say whether the two did about the same work.
    std::printf("exact_hand_back_seconds=%.6f\n", median(hand_back_s));
    std::printf("rounds_agree=%d\n", rounds_agree ? 1 : 0);
    std::printf("exact_layout=%s\n", layout);
    std::printf("exact_mistakes=%" PRId64 "\n", exact_mistakes);
    std::printf("reference_mistakes=%" PRId64 "\n", reference_mistakes);
  }
  return 0;
}
