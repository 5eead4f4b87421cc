#include "binary_blocks.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "byte_source.h"
#include "example_rows.h"
#include "huge_pages.h"
#include "page_array.h"
#include "parallel.h"
#include "worker_thread.h"

namespace tallow {
namespace {

// Bytes a block spends on an example beside its pairs: its Document, label,
// pair count, query id and cost, and the trainer's two words for it.
constexpr std::size_t kExampleBytes = sizeof(Document) + 2 * sizeof(double) + 4 * sizeof(int32_t);
// Blocks read ahead of the one the trainer has.
constexpr std::size_t kSlots = 3;
// The work on the reading cores takes no range of examples shorter.
constexpr std::size_t kLeastExamples = 1024;
// Blocks in a row that the reader must be ahead of the trainer by a full
// ring before it gives up a core.
constexpr unsigned kPatience = 2;
// Pair counts looked at per read while the first pass checks them.
constexpr std::size_t kCountsPerRead = std::size_t(1) << 18;

Error truncated(const std::string &path) {
  return content_failure(path, "binary example file ends before the data its counts announce");
}

}  // namespace

// Threads kept for a whole pass, so that its blocks' records are made
// without starting (and mapping the stacks of) new threads for each block.
// They are started as blocks first ask for them, and each is woken only for
// a block it has a range of: the helpers a block does not use sleep.
class BinaryFileBlocks::Team {
 public:
  explicit Team(unsigned helpers)
      : threads_(helpers), wake_(new std::condition_variable[helpers]) {}
  ~Team() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      for (unsigned h = 0; h < started_; ++h) wake_[h].notify_one();
    }
    for (WorkerThread &t : threads_) t.join();
  }
  Team(const Team &) = delete;
  Team &operator=(const Team &) = delete;

  // fn(begin, end, range) for every range: range 0 and those no helper
  // takes on the caller, range h + 1 on helper h. False where fn threw
  // (std::bad_alloc), as parallel_for.
  template <typename Fn>
  bool run(const Ranges &ranges, Fn &&fn) {
    auto one = [&](unsigned r) { fn(ranges.begin(r), ranges.end(r), r); };
    const unsigned want = std::min<unsigned>(ranges.workers - 1, threads_.size());
    while (started_ < want && !failed_start_) {
      Start &start = starts_.emplace_back(Start{this, started_});
      if (!threads_[started_].start(
              [](void *p) {
                static_cast<Start *>(p)->team->serve(static_cast<Start *>(p)->helper);
              },
              &start)) {
        failed_start_ = true;
        break;
      }
      ++started_;
    }
    const unsigned shared = std::min(want, started_);
    {
      std::lock_guard lock(mutex_);
      job_ = one;
      last_ = shared;
      running_ = shared;
      failed_ = false;
      ++generation_;
      for (unsigned h = 0; h < shared; ++h) wake_[h].notify_one();
    }
    bool ok = guarded_call(one, 0);
    for (unsigned r = shared + 1; r < ranges.workers; ++r) ok = guarded_call(one, r) && ok;
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
    job_ = nullptr;
    return ok && !failed_;
  }

 private:
  struct Start {
    Team *team;
    unsigned helper;
  };

  template <typename F>
  static bool guarded_call(F &f, unsigned r) {
    try {
      f(r);
      return true;
    } catch (...) {
      return false;
    }
  }

  void serve(unsigned helper) {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_[helper].wait(lock, [&] { return stop_ || (generation_ != seen && helper < last_); });
      if (stop_) return;
      seen = generation_;
      std::function<void(unsigned)> job = job_;
      lock.unlock();
      const bool ok = guarded_call(job, helper + 1);
      lock.lock();
      if (!ok) failed_ = true;
      if (--running_ == 0) done_.notify_one();
    }
  }

  std::vector<WorkerThread> threads_;
  std::unique_ptr<std::condition_variable[]> wake_;  // one for each helper
  std::deque<Start> starts_;
  unsigned started_ = 0;
  bool failed_start_ = false;
  std::mutex mutex_;
  std::condition_variable done_;
  std::function<void(unsigned)> job_;
  uint64_t generation_ = 0;
  unsigned last_ = 0, running_ = 0;
  bool failed_ = false;
  bool stop_ = false;
};

struct BinaryFileBlocks::Slot {
  PageArray<int32_t> counts, qids;
  PageArray<double> labels, costs;
  PageArray<FeaturePair> pairs;
  PageArray<Document> docs;
  PageArray<unsigned char> kinds;
  PageArray<int32_t> lengths;
  // The block's kinds and lengths: in kinds and lengths, or in those kept
  // for the whole set.
  const unsigned char *kinds_at = nullptr;
  const int32_t *lengths_at = nullptr;
  bool prepared = false;
  bool shaped = false;
  int32_t count = 0;
  int32_t highest = 0;
  std::optional<Error> failure;
};

BinaryFileBlocks::BinaryFileBlocks(int fd, int64_t offset, int64_t size, std::string path,
                                   unsigned threads, std::size_t block_bytes)
    : fd_(fd),
      start_(offset),
      size_(size),
      path_(std::move(path)),
      threads_(threads < 1 ? 1 : threads),
      block_bytes_(block_bytes < 1 ? 1 : block_bytes),
      workers_(threads_ > 1 ? threads_ - 1 : 1),
      helping_(workers_) {}

BinaryFileBlocks::~BinaryFileBlocks() = default;

std::optional<Error> BinaryFileBlocks::read_bytes(void *dst, std::size_t n, uint64_t at) const {
  int err = 0;
  const std::size_t got =
      read_at(fd_, static_cast<char *>(dst), n, start_ + static_cast<int64_t>(at), err);
  if (err != 0) return file_failure(path_, ReadFailure::system(err));
  if (got < n) return truncated(path_);
  return std::nullopt;
}

std::optional<Error> BinaryFileBlocks::check_layout() {
  const uint64_t size = static_cast<uint64_t>(size_ < 0 ? 0 : size_);
  // The header line: up to and including its newline, at most 199 bytes.
  char head[199];
  const std::size_t have = static_cast<std::size_t>(std::min<uint64_t>(sizeof head, size));
  if (auto failure = read_bytes(head, have, 0)) return failure;
  const void *nl = std::memchr(head, '\n', have);
  const uint64_t header =
      nl ? static_cast<uint64_t>(static_cast<const char *>(nl) - head) + 1 : have;
  int32_t n = 0;
  if (auto failure = read_bytes(&n, sizeof n, header)) return failure;
  if (n < 0) return content_failure(path_, "binary example file has a negative example count");
  count_ = n;
  const uint64_t count = static_cast<uint64_t>(n);
  counts_at_ = header + sizeof n;
  labels_at_ = counts_at_ + count * sizeof(int32_t);
  qids_at_ = labels_at_ + count * sizeof(double);
  costs_at_ = qids_at_ + count * sizeof(int32_t);
  lists_at_ = costs_at_ + count * sizeof(double);
  if (size < lists_at_) return truncated(path_);
  // Every pair count is at least 1 (the terminator), and the lists take
  // the rest of the file, no less and no more.
  std::vector<int32_t> counts(std::min<std::size_t>(kCountsPerRead, count));
  uint64_t pairs = 0;
  for (uint64_t i = 0; i < count; i += counts.size()) {
    const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(counts.size(), count - i));
    if (auto failure = read_bytes(counts.data(), k * sizeof(int32_t), counts_at_ + i * 4)) {
      return failure;
    }
    for (std::size_t j = 0; j < k; ++j) {
      if (counts[j] < 1) {
        return content_failure(path_, "binary example file has a pair count below 1 for example " +
                                          std::to_string(i + j));
      }
      pairs += static_cast<uint64_t>(counts[j]);
    }
  }
  const uint64_t end = lists_at_ + pairs * sizeof(FeaturePair);
  if (size < end) return truncated(path_);
  if (size > end) {
    return content_failure(path_,
                           "binary example file has bytes after the data its counts announce");
  }
  return std::nullopt;
}

void BinaryFileBlocks::prepare(Slot &s) const {
  // Room for what a block of examples of the usual lengths holds, reserved
  // before any of it is touched, so that it can come in huge pages: the
  // trainer walks all of it each pass, and the slots are kept from pass to
  // pass, so their pages are faulted in once. A longer example grows them.
  const std::size_t most = std::max<std::size_t>(
      1, std::min<uint64_t>(block_bytes_ / kExampleBytes, static_cast<uint64_t>(count_)));
  auto reserve = [](auto &array, std::size_t n) {
    array.reserve(n);
    ask_for_huge_pages(array.data(), n * sizeof(*array.data()));
  };
  reserve(s.counts, most);
  reserve(s.qids, most);
  reserve(s.labels, most);
  reserve(s.costs, most);
  reserve(s.docs, most);
  reserve(s.kinds, most);
  reserve(s.lengths, most);
  reserve(s.pairs, block_bytes_ / sizeof(FeaturePair));
  s.prepared = true;
}

std::optional<Error> BinaryFileBlocks::fill(Slot &s, int64_t first, const Perceptron *shaper,
                                            Team &team) {
  const uint64_t i = static_cast<uint64_t>(first);
  if (!s.prepared) prepare(s);
  // The pair counts of as many examples as could fit, then as many of them
  // as do (one at least).
  const uint64_t most = std::min<uint64_t>(static_cast<uint64_t>(count_) - i,
                                           std::max<std::size_t>(1, block_bytes_ / kExampleBytes));
  s.counts.resize(static_cast<std::size_t>(most));
  if (auto failure = read_bytes(s.counts.data(), most * sizeof(int32_t), counts_at_ + i * 4)) {
    return failure;
  }
  std::size_t n = 0, bytes = 0;
  uint64_t pairs = 0;
  for (; n < most; ++n) {
    const std::size_t len = static_cast<std::size_t>(s.counts.data()[n]);
    // A count below 1 means the file changed since the first pass.
    if (len < 1) return truncated(path_);
    const std::size_t more = kExampleBytes + len * sizeof(FeaturePair);
    if (n > 0 && bytes + more > block_bytes_) break;
    bytes += more;
    pairs += len;
  }
  s.labels.resize(n);
  s.qids.resize(n);
  s.costs.resize(n);
  s.pairs.resize(static_cast<std::size_t>(pairs));
  s.docs.resize(n);
  s.shaped = shaper != nullptr;
  unsigned char *kinds = nullptr;
  int32_t *lengths = nullptr;
  // Kinds and lengths kept from a whole pass of this shaper, each to be
  // checked before it is used again.
  const bool reuse = s.shaped && shapes_whole_ && shapes_for_ == shaper;
  if (s.shaped && kinds_.size() > 0) {
    kinds = kinds_.data() + i;
    lengths = lengths_.data() + i;
  } else if (s.shaped) {
    s.kinds.resize(n);
    s.lengths.resize(n);
    kinds = s.kinds.data();
    lengths = s.lengths.data();
  }
  s.kinds_at = kinds;
  s.lengths_at = lengths;
  if (auto f = read_bytes(s.labels.data(), n * sizeof(double), labels_at_ + i * 8)) return f;
  if (auto f = read_bytes(s.qids.data(), n * sizeof(int32_t), qids_at_ + i * 4)) return f;
  if (auto f = read_bytes(s.costs.data(), n * sizeof(double), costs_at_ + i * 8)) return f;
  // The lists start behind those of the blocks before (next_pair_); each
  // range reads its own.
  const uint64_t lists = lists_at_ + next_pair_ * sizeof(FeaturePair);
  next_pair_ += pairs;
  s.count = static_cast<int32_t>(n);
  // The records, as the reader in memory makes them, on the cores the
  // trainer leaves: the first list in file order without its terminator is
  // the fault.
  const Ranges ranges = split(n, helping_, kLeastExamples);
  std::vector<std::size_t> offsets(ranges.workers);
  {
    std::size_t at = 0;
    for (unsigned r = 0; r < ranges.workers; ++r) {
      offsets[r] = at;
      for (std::size_t k = ranges.begin(r); k < ranges.end(r); ++k)
        at += static_cast<std::size_t>(s.counts.data()[k]);
    }
  }
  std::vector<int32_t> range_highest(ranges.workers, 0);
  std::vector<std::size_t> range_bad(ranges.workers, n);
  std::vector<std::optional<Error>> range_failure(ranges.workers);
  // The norms of the block's examples, read back or kept as they are made.
  const double *kept = norms_whole_ ? norms_.data() + i : nullptr;
  double *keep = !norms_whole_ && norms_.size() > 0 ? norms_.data() + i : nullptr;
  const bool finished = team.run(ranges, [&](std::size_t from, std::size_t to, unsigned r) {
    int32_t top = 0;
    std::size_t at = offsets[r];
    const std::size_t end = r + 1 < ranges.workers ? offsets[r + 1] : pairs;
    range_failure[r] = read_bytes(s.pairs.data() + at, (end - at) * sizeof(FeaturePair),
                                  lists + at * sizeof(FeaturePair));
    if (range_failure[r]) return;
    for (std::size_t k = from; k < to; ++k) {
      const std::size_t len = static_cast<std::size_t>(s.counts.data()[k]);
      FeaturePair *list = s.pairs.data() + at;
      at += len;
      Document &d = s.docs.data()[k];
      d.index = static_cast<int32_t>(k);
      d.qid = s.qids.data()[k];
      d.cost = s.costs.data()[k];
      d.features = list;
      if (list[len - 1].feature != 0) {
        range_bad[r] = k;
        return;
      }
      if (len >= 2 && list[len - 2].feature > top) top = list[len - 2].feature;
      if (kept != nullptr) {
        d.norm_sq = kept[k];
      } else {
        d.norm_sq = static_cast<double>(list_self_product(list));
        if (keep != nullptr) keep[k] = d.norm_sq;
      }
      if (shaper != nullptr && !(reuse && shaper->shape_holds(d, kinds[k], lengths[k])))
        shaper->shape_list(d, s.labels.data()[k], kinds[k], lengths[k]);
    }
    range_highest[r] = top;
  });
  if (!finished) return out_of_memory_error();
  s.highest = 0;
  for (unsigned r = 0; r < ranges.workers; ++r) {
    if (range_failure[r]) return std::move(range_failure[r]);
    if (range_bad[r] != n) {
      return content_failure(path_,
                             "binary example file has a feature list that does not end "
                             "with a terminating pair (example " +
                                 std::to_string(i + range_bad[r]) + ")");
    }
    s.highest = std::max(s.highest, range_highest[r]);
  }
  return std::nullopt;
}

std::optional<Error> BinaryFileBlocks::pass(const Take &take, const Perceptron *shaper) {
  if (!surveyed_) {
    if (auto failure = check_layout()) return failure;
  }
  next_pair_ = 0;
  if (!slots_) slots_ = std::make_unique<Slot[]>(kSlots);
  constexpr std::size_t kKeptPerExample = sizeof(double) + sizeof(unsigned char) + sizeof(int32_t);
  if (!surveyed_ && static_cast<uint64_t>(count_) * kKeptPerExample <= kKeptBytes) {
    const std::size_t n = static_cast<std::size_t>(count_);
    norms_.reserve(n);
    norms_.resize(n);
    kinds_.reserve(n);
    kinds_.resize(n);
    lengths_.reserve(n);
    lengths_.resize(n);
  }
  if (shaper != shapes_for_) shapes_whole_ = false;
  // Examples whose blocks were made in this pass, in file order.
  int64_t filled = 0;
  Slot *slots = slots_.get();
  // The ring: blocks [taken, made) are made and wait for the trainer.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t made = 0, taken = 0;
  bool done = false, stop = false;
  // The trainer came for a block that was not made yet.
  bool starved = false;
  std::exception_ptr thrown;
  // The reader and its helpers: the cores the trainer leaves.
  auto produce = [&]() noexcept {
    Team team(workers_ - 1);
    int64_t first = 0;
    // Blocks in a row for which the reader had to wait for a free slot.
    unsigned ahead = 0;
    for (;;) {
      std::size_t k;
      {
        std::unique_lock lock(mutex);
        const bool full = !(stop || made < taken + kSlots);
        changed.wait(lock, [&] { return stop || made < taken + kSlots; });
        if (stop || first >= count_) break;
        k = made;
        // As few cores read as keep ahead of the trainer: every one more
        // streams its blocks through the caches and memory that the trainer
        // shares, and slows it down.
        if (starved) {
          starved = false;
          ahead = 0;
          if (helping_ < workers_) ++helping_;
        } else if (full) {
          if (++ahead >= kPatience) {
            ahead = 0;
            if (helping_ > 1) --helping_;
          }
        } else {
          ahead = 0;
        }
      }
      Slot &s = slots[k % kSlots];
      try {
        s.failure = fill(s, first, shaper, team);
      } catch (...) {
        std::lock_guard lock(mutex);
        thrown = std::current_exception();
        break;
      }
      first += s.count;
      std::lock_guard lock(mutex);
      if (!s.failure) filled = first;
      ++made;
      changed.notify_all();
      if (s.failure) break;
    }
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  };
  auto shapes_of = [](Slot &s) -> Shapes {
    if (!s.shaped) return {};
    return {s.kinds_at, s.lengths_at};
  };
  int32_t highest = 0;
  std::optional<Error> failure;
  WorkerThread reader;
  if (!reader.start(produce)) {
    // No thread to spare: each block is made and trained in turn.
    Team team(0);
    for (int64_t first = 0; first < count_;) {
      Slot &s = slots[0];
      if ((failure = fill(s, first, shaper, team))) break;
      first += s.count;
      filled = first;
      highest = std::max(highest, s.highest);
      if (!take(ExampleRecordsView{s.docs.data(), s.labels.data(), s.count}, shapes_of(s))) break;
    }
  } else {
    // The reader is stopped and joined however the trainer leaves, a
    // throwing take included.
    struct Stop {
      std::mutex &mutex;
      std::condition_variable &changed;
      bool &stop;
      WorkerThread &reader;
      ~Stop() {
        {
          std::lock_guard lock(mutex);
          stop = true;
          changed.notify_all();
        }
        reader.join();
      }
    } stopper{mutex, changed, stop, reader};
    for (;;) {
      std::size_t k;
      {
        std::unique_lock lock(mutex);
        if (taken > 0 && taken == made && !done) starved = true;
        changed.wait(lock, [&] { return taken < made || done; });
        if (taken == made) break;
        k = taken;
      }
      Slot &s = slots[k % kSlots];
      if (s.failure) {
        failure = std::move(s.failure);
        break;
      }
      highest = std::max(highest, s.highest);
      const bool more =
          take(ExampleRecordsView{s.docs.data(), s.labels.data(), s.count}, shapes_of(s));
      {
        std::lock_guard lock(mutex);
        ++taken;
        changed.notify_all();
      }
      if (!more) break;
    }
  }
  if (thrown) std::rethrow_exception(thrown);
  if (failure) return failure;
  if (!surveyed_) {
    highest_ = highest;
    surveyed_ = true;
  }
  // A pass ended early by the trainer left the norms of the blocks it did
  // not make to a later one.
  if (norms_.size() > 0 && filled == count_) {
    norms_whole_ = true;
    if (shaper != nullptr) {
      shapes_whole_ = true;
      shapes_for_ = shaper;
    }
  }
  return std::nullopt;
}

}  // namespace tallow
