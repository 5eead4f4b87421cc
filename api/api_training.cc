// The C++ API's trainer: the perceptron as tallow_fit runs it, with the
// model it writes, on a set in memory or on a file read block by block.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "api_reading.h"
#include "binary_blocks.h"
#include "byte_source.h"
#include "csr_rows.h"
#include "error_values.h"
#include "example_conversion.h"
#include "example_records.h"
#include "format.hpp"
#include "header_scan.h"
#include "input_copy.h"
#include "memory_ceiling.h"
#include "tallow.hpp"
#include "text_blocks.h"
#include "text_example_reader.h"
#include "threads.h"
#include "training_run.h"

namespace tallow {
namespace {

// The run's sequence with the caller's hooks, its figures and model as
// Training; make_run() makes the run (in the guarded part: it may throw
// std::bad_alloc).
template <typename MakeRun>
Result<Training> train_run(MakeRun make_run, int32_t passes, const Options &options,
                           const TrainingOptions &how) {
  Training t;
  // What the caller's progress callback or step hook threw: it ends the
  // training and, once all it took is let go, leaves this call as itself.
  std::exception_ptr thrown;
  auto call_caller = [&](auto &&callback) {
    try {
      callback();
    } catch (...) {
      thrown = std::current_exception();
      throw;
    }
  };
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    std::unique_ptr<TrainingRun> made = make_run();
    TrainingRun &run = *made;
    TrainingHooks hooks;
    const uint64_t total = passes > 0 ? static_cast<uint64_t>(passes) : 0;
    if (options.progress) {
      hooks.after_pass = [&](int32_t done) {
        call_caller([&] { options.progress("training", static_cast<uint64_t>(done), total); });
      };
    }
    if (how.after_step) {
      hooks.after_step = [&](TrainingStep step, const TrainingFigures &f) {
        t.examples = f.examples;
        t.radius = f.radius;
        t.passes_run = f.passes_run;
        if (step == TrainingStep::error_count) {
          t.errors = f.errors;
          t.error_percent = percent(t.errors, f.examples);
        }
        call_caller([&] { how.after_step(step, t); });
      };
    }
    Result<TrainingFigures> figures = [&]() -> Result<TrainingFigures> {
      try {
        return run.run(passes, hooks);
      } catch (...) {
        if (!thrown) throw;  // the library's own (std::bad_alloc)
        return Error{};
      }
    }();
    if (thrown) return std::nullopt;
    if (!figures) return std::move(figures).error();
    t.examples = figures->examples;
    t.radius = figures->radius;
    t.errors = figures->errors;
    t.error_percent = percent(t.errors, figures->examples);
    t.passes_run = figures->passes_run;
    t.bias = figures->bias;
    if (how.lean) {
      t.model = run.model(TrainingRun::Names::trained);
      return std::nullopt;
    }
    // Read before the model names the weights; a weight that training never
    // set reads as 0 from a page that stays unwritten until then.
    const int32_t highest = run.highest();
    const std::size_t n = static_cast<std::size_t>(highest < 0 ? 0 : highest);
    t.weights.resize(n);
    const FeaturePair *w = run.weight_list();
    for (std::size_t f = 0; f < n; ++f) t.weights[f] = w[f].value;
    // The model holds the dense vector, as it always has: the binary model
    // writer and Python's support_vectors hand on every pair of it.
    t.model = run.model(TrainingRun::Names::every);
    return std::nullopt;
  });
  if (thrown) std::rethrow_exception(thrown);
  if (error) return std::move(*error);
  return t;
}

// The room a set in memory may take: a quarter of what the process may have
// is left for the weight list, the trainer's own arrays and everything else.
uint64_t set_room() { return memory_ceiling() / 4 * 3; }

// How an example file is to be trained on, told from its first bytes and
// its size.
struct FilePlan {
  bool binary = false;
  bool streamed = false;
  bool once = false;  // the input can't be read twice (a pipe, gzip)
  int fd = -1;        // the source's, for a file read by position
  int64_t offset = 0, size = 0;
};

// The bytes a set read into memory takes, as near as the file tells:
// exactly for a binary file (its lists as they lie, and per example its
// record, label and pair count); for a text file twice its bytes, which
// holds for pairs of at least four characters ("1:1 ") as 8-byte pairs and
// lines of 20 characters or more.
uint64_t set_bytes(const FilePlan &plan) {
  const uint64_t size = static_cast<uint64_t>(plan.size);
  if (!plan.binary) return 2 * size;
  char head[204];
  int err = 0;
  const std::size_t got = read_at(plan.fd, head, sizeof head, plan.offset, err);
  const void *nl = std::memchr(head, '\n', std::min<std::size_t>(got, 199));
  const std::size_t header = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - head) + 1
                                : std::min<std::size_t>(got, 199);
  int32_t n = 0;
  if (err != 0 || got < header + sizeof n) return size;  // the read reports it
  std::memcpy(&n, head + header, sizeof n);
  const uint64_t count = n < 0 ? 0 : static_cast<uint64_t>(n);
  const uint64_t arrays = header + sizeof n + 24 * count;
  const uint64_t lists = size > arrays ? size - arrays : 0;
  return lists + count * (sizeof(Document) + sizeof(double) + sizeof(int32_t));
}

std::optional<Error> plan_file(ByteSource &source, const std::string &path,
                               const TrainingOptions &how, FilePlan &plan) {
  plan.binary = is_binary_example_header(source);
  if (source.error()) return file_failure(path, source.error());
  // A file that can be read again by position is streamed as it lies; any
  // other input from a file of its own, where it is not held in memory
  // (train_once), since its size is known only once it is read.
  if (!source.unread_range(plan.fd, plan.offset, plan.size)) {
    plan.once = true;
    plan.streamed = how.streaming != TrainingOptions::Streaming::never;
    return std::nullopt;
  }
  switch (how.streaming) {
    case TrainingOptions::Streaming::always:
      plan.streamed = true;
      break;
    case TrainingOptions::Streaming::never:
      break;
    case TrainingOptions::Streaming::automatic:
      plan.streamed = set_bytes(plan) > set_room();
      break;
  }
  return std::nullopt;
}

// The bytes of a binary file's block read ahead of the trainer: smaller
// where the process may have little, so that the few blocks in flight stay
// well within it.
std::size_t binary_block_bytes() {
  const uint64_t share = memory_ceiling() / 32;
  const uint64_t least = uint64_t(256) << 10;
  return static_cast<std::size_t>(
      std::min<uint64_t>(BinaryFileBlocks::kBlockBytes, std::max(share, least)));
}

// The room a piped text's set may take while it is read: the read's own
// pieces in flight (their text and what it parses into, for two pieces a
// thread and two more) and the spools it may yet open come off the room;
// but a set that takes less than streaming it would (its spools and the
// blocks read ahead) is held all the same.
uint64_t held_room(unsigned threads) {
  const uint64_t spools = 5 * (uint64_t(1) << 20);
  const uint64_t reading = (2 * uint64_t(threads) + 2) * 3 * kTextChunkBytes + spools;
  const uint64_t streaming = spools + 8 * uint64_t(binary_block_bytes());
  const uint64_t room = set_room();
  return std::max(room > reading ? room - reading : 0, streaming);
}

// The bytes a binary set on source takes in memory (as set_bytes counts
// them), from its header, example count and pair counts, which are looked
// at but left unread; 0 where they are not all there or the set is faulty
// (its read reports that), UINT64_MAX where more than `room` would be
// needed to tell.
uint64_t peeked_set_bytes(ByteSource &source, uint64_t room) {
  const std::size_t got = source.peek(204);
  const char *head = source.peek_data();
  const void *nl = std::memchr(head, '\n', std::min<std::size_t>(got, 199));
  if (nl == nullptr) return 0;
  const std::size_t header = static_cast<std::size_t>(static_cast<const char *>(nl) - head) + 1;
  int32_t n = 0;
  if (got < header + sizeof n) return 0;
  std::memcpy(&n, head + header, sizeof n);
  if (n < 0) return 0;
  const uint64_t count = static_cast<uint64_t>(n);
  // Each example takes its record, label and terminator at least.
  if (count * (sizeof(Document) + sizeof(double) + sizeof(FeaturePair)) > room) return UINT64_MAX;
  const std::size_t want = header + sizeof n + static_cast<std::size_t>(4 * count);
  if (source.peek(want) < want) return 0;
  const char *counts = source.peek_data() + header + sizeof n;
  uint64_t pairs = 0;
  for (uint64_t i = 0; i < count; ++i) {
    int32_t c = 0;
    std::memcpy(&c, counts + 4 * i, sizeof c);
    if (c < 1) return 0;
    pairs += static_cast<uint64_t>(c);
  }
  return pairs * sizeof(FeaturePair) +
         count * (sizeof(Document) + sizeof(double) + sizeof(int32_t));
}

// Trains on the blocks of a binary example file: the copy of the input at
// copy, or the copy's conversion from text.
Result<Training> train_streamed(std::unique_ptr<ExampleBlocks> &blocks, int32_t passes,
                                const Options &options, const TrainingOptions &how,
                                unsigned threads) {
  return train_run([&] { return std::make_unique<TrainingRun>(*blocks, how.name, threads); },
                   passes, options, how);
}

// The input opened at `opened` (its header looked at) as the file it is:
// where its binary example file starts and how far it goes.
std::optional<Error> reopen(ByteSource &opened, const std::string &at, const std::string &path,
                            FilePlan &plan) {
  if (ReadFailure failure = opened.open(at.c_str())) return file_failure(path, failure);
  is_binary_example_header(opened);
  if (opened.error()) return file_failure(path, opened.error());
  opened.unread_range(plan.fd, plan.offset, plan.size);
  return std::nullopt;
}

// An input that can't be read twice, held in memory where its set fits
// (automatic) and otherwise trained from a binary example file of its own
// in the temporary directory: a text is converted as it is read, into
// memory until its set grows past the room, from there on to the file; a
// binary input is held where its first bytes tell that it fits, else copied
// as it is. Faults and
// their order are those of the read into memory.
Result<Training> train_once(ByteSource &source, const std::string &path, int32_t passes,
                            const Options &options, const TrainingOptions &how, FilePlan &plan) {
  const unsigned threads = thread_count(options.threads);
  const bool always = how.streaming == TrainingOptions::Streaming::always;
  InputCopy copy;
  std::exception_ptr thrown;
  std::unique_ptr<ExampleBlocks> blocks;
  ByteSource copied;
  if (!plan.binary) {
    auto held = std::make_unique<ExampleSet::Storage>();
    bool spilled = false;
    ReadEvents events = progress_events(options, thrown);
    std::optional<Error> failure = guarded([&]() -> std::optional<Error> {
      if (events.form) events.form(false);
      SpillFile spill;
      spill.make = [&copy](int &fd, std::string &name) -> std::optional<Error> {
        if (auto failure = copy.make()) return failure;
        fd = copy.fd();
        name = copy.directory();
        return std::nullopt;
      };
      const unsigned reading = text_read_threads(options);
      return read_text_examples_or_spill(source, path, reading, kTextChunkBytes, events,
                                         options.zero_based, always ? 0 : held_room(reading), *held,
                                         spill, spilled);
    });
    if (thrown) std::rethrow_exception(thrown);
    if (failure) return std::move(*failure);
    if (!spilled) return train(ExampleSet(std::move(held)), passes, options, how);
    held.reset();
    if (auto failed = reopen(copied, copy.path(), path, plan)) return std::move(*failed);
    if (auto failed = guarded([&]() -> std::optional<Error> {
          blocks = std::make_unique<BinaryFileBlocks>(plan.fd, plan.offset, plan.size, path,
                                                      threads, binary_block_bytes());
          return std::nullopt;
        })) {
      return std::move(*failed);
    }
    return train_streamed(blocks, passes, options, how, threads);
  }
  // A binary set's size is told by its first bytes, looked at without
  // consuming them: one that fits is read into memory as it comes.
  uint64_t bytes = UINT64_MAX;
  if (auto failure = guarded([&]() -> std::optional<Error> {
        if (!always) bytes = peeked_set_bytes(source, set_room());
        return std::nullopt;
      })) {
    return std::move(*failure);
  }
  if (bytes <= set_room()) {
    bool binary = true;
    Result<ExampleSet> set = read_examples_from(source, path, options, binary);
    if (!set) return std::move(set).error();
    return train(*set, passes, options, how);
  }
  if (auto failure = guarded([&] { return copy.copy(source, path); })) {
    return std::move(*failure);
  }
  if (auto failed = reopen(copied, copy.path(), path, plan)) return std::move(*failed);
  if (auto failed = guarded([&]() -> std::optional<Error> {
        blocks = std::make_unique<CopiedBlocks>(
            std::make_unique<BinaryFileBlocks>(plan.fd, plan.offset, plan.size, path, threads,
                                               binary_block_bytes()),
            copy.input_failure());
        return std::nullopt;
      })) {
    return std::move(*failed);
  }
  return train_streamed(blocks, passes, options, how, threads);
}

}  // namespace

Result<Training> train(const ExampleSet &set, int32_t passes, const Options &options) {
  return train(set, passes, options, TrainingOptions{});
}

Result<Training> train(const ExampleSet &set, int32_t passes, const Options &options,
                       const TrainingOptions &how) {
  return train_run(
      [&] {
        return std::make_unique<TrainingRun>(
            ExampleRecordsView{set.documents(), set.labels(), static_cast<int32_t>(set.size())},
            set.highest_feature(), set.nonzeros(), how.name, options.threads);
      },
      passes, options, how);
}

// Trains on a file that its size says fits, read into memory. In automatic
// mode a set that can't be had there after all (the size tells only the
// set's own bytes: the reading threads' stacks and the program's mappings
// count against a cap on the address space too) is left to be streamed,
// nothing of it reported yet: nothing (std::nullopt) is returned then.
std::optional<Result<Training>> train_held(ByteSource &source, const std::string &path,
                                           int32_t passes, const Options &options,
                                           const TrainingOptions &how) {
  const bool may_stream = how.streaming == TrainingOptions::Streaming::automatic;
  bool binary = false;
  Result<ExampleSet> set = read_examples_from(source, path, options, binary);
  if (!set) {
    if (may_stream && set.error().kind == ErrorKind::out_of_memory) return std::nullopt;
    return std::move(set).error();
  }
  if (!may_stream) return train(*set, passes, options, how);
  // The weight list is had before the first step ends, the first the
  // caller hears of; so is every other refusal that streaming could mend.
  bool told = false;
  TrainingOptions watched = how;
  watched.after_step = [&](TrainingStep step, const Training &so_far) {
    told = true;
    if (how.after_step) how.after_step(step, so_far);
  };
  Result<Training> t = train(*set, passes, options, watched);
  if (!t && !told && t.error().kind == ErrorKind::out_of_memory) return std::nullopt;
  return t;
}

Result<bool> trains_streamed(const std::string &path, const Options &, const TrainingOptions &how) {
  // Only a regular file is opened here: a pipe's first bytes, once looked
  // at, would be lost to the read. An input that can't be read twice is
  // told only by its read whether its set fits (train_once): true but
  // with Streaming::never.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return how.streaming != TrainingOptions::Streaming::never;
  }
  return read_attached<bool>(
      path, [&](ByteSource &source) { return source.open(path.c_str()); },
      [&](ByteSource &source) -> Result<bool> {
        FilePlan plan;
        if (auto failure = plan_file(source, path, how, plan)) return std::move(*failure);
        return plan.streamed;
      });
}

Result<Training> train_file(const std::string &path, int32_t passes, const Options &options,
                            const TrainingOptions &training) {
  TrainingOptions how = training;
  if (how.name.empty()) how.name = path;
  return read_attached<Training>(
      path, [&](ByteSource &source) { return source.open(path.c_str()); },
      [&](ByteSource &source) -> Result<Training> {
        FilePlan plan;
        if (auto failure = plan_file(source, path, how, plan)) return std::move(*failure);
        if (!plan.streamed) {
          std::optional<Result<Training>> held = train_held(source, path, passes, options, how);
          if (held) return std::move(*held);
        }
        if (plan.once) return train_once(source, path, passes, options, how, plan);
        const unsigned threads = thread_count(options.threads);
        std::unique_ptr<ExampleBlocks> blocks;
        std::exception_ptr thrown;
        ReadEvents events = progress_events(options, thrown);
        if (auto failure = guarded([&]() -> std::optional<Error> {
              if (plan.binary) {
                blocks = std::make_unique<BinaryFileBlocks>(plan.fd, plan.offset, plan.size, path,
                                                            threads, binary_block_bytes());
              } else {
                blocks = std::make_unique<TextFileBlocks>(path, text_read_threads(options),
                                                          options.zero_based, events,
                                                          TextFileBlocks::kPieceBytes);
              }
              return std::nullopt;
            })) {
          return std::move(*failure);
        }
        Result<Training> t =
            train_run([&] { return std::make_unique<TrainingRun>(*blocks, how.name, threads); },
                      passes, options, how);
        if (thrown) std::rethrow_exception(thrown);
        return t;
      });
}

Result<Training> train(const CsrRows &rows, const double *labels, int32_t passes,
                       const Options &options, const TrainingOptions &how) {
  if (!rows.canonical() || rows.storage().norm_sq.size() != rows.size()) {
    return invalid_argument_error(
        "training needs rows made for training whose columns strictly increase");
  }
  const CsrRowsStorage &s = rows.storage();
  return train_run(
      [&] {
        return s.with_view(labels, [&](const auto &view) {
          return std::make_unique<TrainingRun>(view, s.highest, s.nonzeros, how.name,
                                               options.threads);
        });
      },
      passes, options, how);
}

}  // namespace tallow
