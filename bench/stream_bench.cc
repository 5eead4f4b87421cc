// stream_bench: trains on an example file as tallow_fit does, either with
// the set read into memory or read block by block for every pass, and times
// the steps. Prints one "key=value" line per figure.
//
//   stream_bench FILE [--iterations K] [--threads N] [--in-memory | --paired]
//                [--block-bytes B] [--model OUT]
//
// read_seconds: the read into memory, or the first pass over the file (its
// faults, size and R); pass_seconds: the passes' time over the passes run;
// errors_seconds: the error count; peak_rss_kb: the process's peak resident
// set (getrusage). pass_cpu_seconds, pass_preempted and pass_migrated: the
// trainer's own CPU seconds a pass, and the times other threads took its core
// or it was moved to another one in all the passes. --model writes the text
// model file, so that the two ways can be compared byte for byte.
//
// --paired trains both ways in one process, pass by pass in turn: the set in
// memory runs its pass k, then the streamed run its pass k, and so on, each
// alone (the other waits between its passes), so that the two passes of a
// pair see the same machine within a fraction of a second of each other.
// Prints paired_pass=k memory_seconds streamed_seconds for each pass, their
// ratios' median as paired_ratio, and with --model writes the streamed
// model to OUT and the one in memory to OUT.in_memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "binary_blocks.h"
#include "error_report.h"
#include "header_scan.h"
#include "tallow.hpp"
#include "text_blocks.h"
#include "threads.h"
#include "training_run.h"

namespace {

using tallow_bench::Clock;
using tallow_bench::seconds_since;

// The calling thread's own CPU seconds and the times it was taken off its
// core against its will: the passes run on it, so the two say how much of a
// pass went to the trainer's work and how often other threads pushed it aside.
struct ThreadUse {
  double cpu = 0;
  long preempted = 0;
  long migrated = 0;  // moved to another core (0 where the system does not say)
};

long migrations() {
  std::FILE *f = std::fopen("/proc/thread-self/sched", "r");
  if (f == nullptr) return 0;
  char line[256];
  long n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "se.nr_migrations", 16) == 0) {
      const char *colon = std::strchr(line, ':');
      if (colon != nullptr) n = std::atol(colon + 1);
    }
  }
  std::fclose(f);
  return n;
}

ThreadUse thread_use() {
  struct rusage u {};
  getrusage(RUSAGE_THREAD, &u);
  return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6,
          u.ru_nivcsw, migrations()};
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: stream_bench FILE [--iterations K] [--threads N] [--in-memory | --paired]\n"
               "                    [--block-bytes B] [--model OUT]\n");
  std::exit(2);
}

// The blocks of a file for the streamed run: a binary example file's, or a
// text file's. fd stays open while they are used.
std::unique_ptr<tallow::ExampleBlocks> open_blocks(const char *path, unsigned threads,
                                                   std::size_t block_bytes, int &fd) {
  fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(path);
    std::exit(1);
  }
  char head[64] = {};
  const ssize_t got = ::pread(fd, head, sizeof head - 1, 0);
  const bool binary = got > 0 && std::strncmp(head, "ORVL Binary", 11) == 0;
  if (binary) {
    return std::make_unique<tallow::BinaryFileBlocks>(
        fd, 0, st.st_size, path, threads,
        block_bytes ? block_bytes : tallow::BinaryFileBlocks::kBlockBytes);
  }
  return std::make_unique<tallow::TextFileBlocks>(
      path, threads, tallow::ZeroBased::no, tallow::ReadEvents{},
      block_bytes ? block_bytes : tallow::TextFileBlocks::kPieceBytes);
}

void write_model_of(tallow::TrainingRun &run, const std::string &path) {
  const tallow::ModelFile model = run.model(tallow::TrainingRun::Names::trained);
  const tallow::Status written = tallow::write_model(path, model, tallow::Form::text);
  if (!written) tallow::die(written.error());
}

// Whose turn it is in --paired: side 0 trains in memory, side 1 streamed.
// A side that has finished leaves the other to go on alone.
class Turns {
 public:
  void wait_for(int side) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return turn_ == side || done_[1 - side]; });
  }
  void hand_over(int side) {
    {
      std::lock_guard lock(mutex_);
      turn_ = 1 - side;
    }
    changed_.notify_all();
  }
  void finish(int side) {
    {
      std::lock_guard lock(mutex_);
      done_[side] = true;
      turn_ = 1 - side;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int turn_ = 1;  // the streamed run's first pass over the file goes first
  bool done_[2] = {false, false};
};

int paired(const char *path, int32_t iterations, unsigned threads, std::size_t block_bytes,
           const char *model_path) {
  tallow::Options options;
  options.threads = threads;
  tallow::Result<tallow::ExampleSet> read = tallow::read_examples(path, options);
  if (!read) tallow::die(read.error());
  const tallow::ExampleSet set = std::move(read).value();
  tallow::TrainingRun in_memory(
      tallow::ExampleRecordsView{set.documents(), set.labels(), static_cast<int32_t>(set.size())},
      set.highest_feature(), set.nonzeros(), path, threads);
  int fd = -1;
  const std::unique_ptr<tallow::ExampleBlocks> blocks = open_blocks(path, threads, block_bytes, fd);
  tallow::TrainingRun streamed(*blocks, path, threads);

  Turns turns;
  std::vector<double> seconds[2];
  tallow::Result<tallow::TrainingFigures> figures[2] = {tallow::TrainingFigures{},
                                                        tallow::TrainingFigures{}};
  auto side = [&](int me, tallow::TrainingRun &run) {
    Clock::time_point start;
    tallow::TrainingHooks hooks;
    hooks.before_step = [&](tallow::TrainingStep step, const tallow::TrainingFigures &) {
      if (step == tallow::TrainingStep::radius && me == 0) turns.wait_for(0);
      if (step == tallow::TrainingStep::passes) {
        if (me == 1) turns.hand_over(1);
        turns.wait_for(me);
        start = Clock::now();
      }
    };
    hooks.after_pass = [&](int32_t) {
      seconds[me].push_back(seconds_since(start));
      turns.hand_over(me);
      turns.wait_for(me);
      start = Clock::now();
    };
    figures[me] = run.run(iterations, hooks);
    turns.finish(me);
  };
  std::thread memory_side(side, 0, std::ref(in_memory));
  side(1, streamed);
  memory_side.join();
  for (auto &f : figures)
    if (!f) tallow::die(f.error());
  if (model_path != nullptr) {
    write_model_of(streamed, model_path);
    write_model_of(in_memory, std::string(model_path) + ".in_memory");
  }
  std::printf("mode=paired\n");
  std::printf("threads=%u\n", threads);
  std::printf("examples=%d\n", figures[0]->examples);
  std::printf("passes_run=%d %d\n", figures[0]->passes_run, figures[1]->passes_run);
  const std::size_t n = std::min(seconds[0].size(), seconds[1].size());
  std::vector<double> ratios;
  for (std::size_t k = 0; k < n; ++k) {
    std::printf("paired_pass=%zu %.6f %.6f\n", k + 1, seconds[0][k], seconds[1][k]);
    ratios.push_back(seconds[1][k] / seconds[0][k]);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("paired_ratio=%.4f\n", ratios.empty() ? 0.0 : ratios[ratios.size() / 2]);
  if (fd >= 0) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *path = nullptr;
  const char *model_path = nullptr;
  int32_t iterations = 5;
  unsigned threads = 0;
  bool in_memory = false;
  bool pair_them = false;
  std::size_t block_bytes = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--iterations") {
      iterations = std::atoi(value());
    } else if (arg == "--threads") {
      threads = static_cast<unsigned>(std::atoi(value()));
    } else if (arg == "--in-memory") {
      in_memory = true;
    } else if (arg == "--paired") {
      pair_them = true;
    } else if (arg == "--block-bytes") {
      block_bytes = std::strtoull(value(), nullptr, 10);
    } else if (arg == "--model") {
      model_path = value();
    } else if (path == nullptr && arg[0] != '-') {
      path = argv[i];
    } else {
      usage();
    }
  }
  if (path == nullptr || (pair_them && in_memory)) usage();
  threads = tallow::thread_count(threads);
  if (pair_them) return paired(path, iterations, threads, block_bytes, model_path);

  auto start = Clock::now();
  double read_s = 0, pass_s = 0, errors_s = 0;
  ThreadUse pass_start, pass_use;
  tallow::TrainingHooks hooks;
  hooks.before_step = [&](tallow::TrainingStep step, const tallow::TrainingFigures &) {
    if (step == tallow::TrainingStep::passes) pass_start = thread_use();
    start = Clock::now();
  };
  hooks.after_step = [&](tallow::TrainingStep step, const tallow::TrainingFigures &) {
    if (step == tallow::TrainingStep::passes) {
      pass_s = seconds_since(start);
      const ThreadUse now = thread_use();
      pass_use = {now.cpu - pass_start.cpu, now.preempted - pass_start.preempted,
                  now.migrated - pass_start.migrated};
    }
    if (step == tallow::TrainingStep::error_count) errors_s = seconds_since(start);
  };

  tallow::ExampleSet set;
  std::unique_ptr<tallow::ExampleBlocks> blocks;
  std::unique_ptr<tallow::TrainingRun> run;
  int fd = -1;
  if (in_memory) {
    tallow::Options options;
    options.threads = threads;
    tallow::Result<tallow::ExampleSet> read = tallow::read_examples(path, options);
    if (!read) tallow::die(read.error());
    set = std::move(read).value();
    read_s = seconds_since(start);
    run = std::make_unique<tallow::TrainingRun>(
        tallow::ExampleRecordsView{set.documents(), set.labels(), static_cast<int32_t>(set.size())},
        set.highest_feature(), set.nonzeros(), path, threads);
  } else {
    blocks = open_blocks(path, threads, block_bytes, fd);
    run = std::make_unique<tallow::TrainingRun>(*blocks, path, threads);
    // The first pass ends where the radius step begins.
    hooks.before_step = [&](tallow::TrainingStep step, const tallow::TrainingFigures &) {
      if (step == tallow::TrainingStep::radius) read_s = seconds_since(start);
      if (step == tallow::TrainingStep::passes) pass_start = thread_use();
      start = Clock::now();
    };
    start = Clock::now();
  }
  const tallow::Result<tallow::TrainingFigures> figures = run->run(iterations, hooks);
  if (!figures) tallow::die(figures.error());
  if (model_path != nullptr) write_model_of(*run, model_path);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("mode=%s\n", in_memory ? "in_memory" : "streamed");
  std::printf("threads=%u\n", threads);
  std::printf("examples=%d\n", figures->examples);
  std::printf("passes_run=%d\n", figures->passes_run);
  std::printf("read_seconds=%.6f\n", read_s);
  std::printf("pass_seconds=%.6f\n", figures->passes_run > 0 ? pass_s / figures->passes_run : 0.0);
  std::printf("pass_cpu_seconds=%.6f\n",
              figures->passes_run > 0 ? pass_use.cpu / figures->passes_run : 0.0);
  std::printf("pass_preempted=%ld\n", pass_use.preempted);
  std::printf("pass_migrated=%ld\n", pass_use.migrated);
  std::printf("errors_seconds=%.6f\n", errors_s);
  std::printf("peak_rss_kb=%ld\n", usage.ru_maxrss);
  if (fd >= 0) ::close(fd);
  return 0;
}
