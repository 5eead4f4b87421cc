#include "text_example_reader.h"

#include <string.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "fault_points.h"
#include "parallel.h"
#include "text_chunk_parser.h"
#include "text_range_reader.h"
#include "threads.h"

namespace tallow {
namespace {

struct Slot {
  GrowingArray<char> text;  // complete lines only
  ExampleChunk chunk;
  bool parsed = false;
  bool out_of_memory = false;  // parsing it ran out of memory
};

// Cuts the next piece of the input: what was left over from the last one,
// then at least chunk_bytes more, up to the last line end. A line longer than
// that is taken whole. Returns false when nothing is left.
class Cutter {
 public:
  Cutter(ByteSource &source, std::size_t chunk_bytes) : source_(source), chunk_(chunk_bytes) {}

  bool next(GrowingArray<char> &text) {
    text.clear();
    text.append(carry_.data(), carry_.size());
    carry_.clear();
    std::size_t target = chunk_;
    std::size_t scanned = 0;  // bytes known to hold no line end
    while (!ended_) {
      std::size_t have = text.size();
      if (have < target) {
        text.resize(target);
        std::size_t got = source_.read(text.data() + have, target - have);
        text.resize(have + got);
        if (have + got < target) ended_ = true;
      }
      const char *nl = static_cast<const char *>(
          memrchr(text.data() + scanned, '\n', text.size() - scanned));
      if (nl != nullptr) {
        std::size_t cut = static_cast<std::size_t>(nl - text.data()) + 1;
        carry_.append(text.data() + cut, text.size() - cut);
        text.resize(cut);
        return true;
      }
      scanned = text.size();
      target = text.size() * 2;
    }
    return text.size() > 0;
  }

 private:
  ByteSource &source_;
  std::size_t chunk_;
  GrowingArray<char> carry_;
  bool ended_ = false;
};

// What a read ends with when its caller asked it to stop.
Error stopped_by_caller() { return invalid_argument_error("reading stopped by its caller"); }

// Joins the parsed pieces in file order.
class Joiner {
 public:
  Joiner(const std::string &path, const ByteSource &source, const ReadEvents &events)
      : path_(path), source_(source), events_(events) {
    const int64_t size = source.remaining_size();
    bytes_ = source.consumed();
    total_ = size > 0 ? bytes_ + static_cast<uint64_t>(size) : 0;
  }

  std::optional<Error> add(Slot &slot) {
    if (slot.out_of_memory) return out_of_memory_error();
    pass_fault_point(FaultPoint::hand_on);
    const ExampleChunk &c = slot.chunk;
    const std::size_t line_at =
        c.failed ? static_cast<std::size_t>(c.failure_begin - slot.text.data()) : 0;
    return add(slot.chunk, slot.text.size(), line_at);
  }
  // A piece of text_size bytes of the input, parsed; a failing line begins
  // line_at bytes into it.
  std::optional<Error> add(ExampleChunk &c, std::size_t text_size, std::size_t line_at) {
    std::size_t n = c.docs.size();
    if (docs_.size() + n > static_cast<std::size_t>(INT32_MAX)) {
      return content_failure(path_, "holds more than 2147483647 examples");
    }
    std::size_t first = docs_.size();
    docs_.append(c.docs.data(), n);
    labels_.append(c.labels.data(), n);
    Document *d = docs_.data();
    for (std::size_t i = first; i < first + n; ++i) d[i].index = static_cast<int32_t>(i);
    if (c.highest_feature > highest_) highest_ = c.highest_feature;
    saw_zero_ = saw_zero_ || c.saw_zero;
    bytes_ += text_size;
    if (events_.joined &&
        !events_.joined(static_cast<int64_t>(docs_.size()),
                        c.failed ? source_.consumed() : bytes_, total_)) {
      return stopped_by_caller();
    }
    if (c.failed) {
      Error e = describe_line_failure(c.failure, c.failure_begin, c.failure_end,
                                      static_cast<int64_t>(docs_.size()));
      e.file = path_;
      e.line = lines_ + c.lines + 1;
      const char *at = c.failure.item != nullptr && c.failure.error != LineError::no_item
                           ? c.failure.item
                           : c.failure_begin;
      e.offset = static_cast<int64_t>(bytes_ - text_size + line_at) + (at - c.failure_begin);
      return e;
    }
    lines_ += c.lines;
    return std::nullopt;
  }

  bool saw_zero() const { return saw_zero_; }

  void finish(ExampleRecords &out) {
    out.count = static_cast<int32_t>(docs_.size());
    out.highest_feature = highest_;
    out.docs = docs_.release_to(out.blocks);
    out.labels = labels_.release_to(out.blocks);
  }

 private:
  const std::string &path_;
  const ByteSource &source_;
  const ReadEvents &events_;
  GrowingArray<Document> docs_;
  GrowingArray<double> labels_;
  int32_t highest_ = 0;
  bool saw_zero_ = false;
  int64_t lines_ = 0;   // physical lines of the pieces joined
  uint64_t bytes_ = 0;  // where the input started, plus the bytes of the pieces joined
  uint64_t total_ = 0;
};

// Parses one piece; running out of memory is marked on the slot (a worker
// thread must not let the exception go).
void parse_slot(Slot &slot, PairBlocks &pairs, bool zero_based) {
  slot.out_of_memory = false;
  try {
    parse_example_chunk(slot.text.data(), slot.text.data() + slot.text.size(), pairs, slot.chunk,
                        zero_based);
  } catch (const std::bad_alloc &) {
    slot.chunk.clear();
    slot.out_of_memory = true;
  }
}

std::optional<Error> read_sequential(ByteSource &source, const std::string &path, Joiner &joiner,
                                     std::size_t chunk_bytes, bool zero_based, PairBlocks &pairs) {
  Cutter cutter(source, chunk_bytes);
  Slot slot;
  while (cutter.next(slot.text)) {
    if (source.error() != 0) return file_failure(path, source.error());
    parse_slot(slot, pairs, zero_based);
    if (auto failure = joiner.add(slot)) return failure;
  }
  if (source.error() != 0) return file_failure(path, source.error());
  return std::nullopt;
}

// One worker reads and joins; `threads` more parse. Pieces are joined
// strictly in order, so the first failing line in file order is reported
// and nothing after it is joined. A piece that no parser has taken yet when
// it is due is parsed by the joining worker itself, so reading ends even
// where no parser thread could be started. pairs: one store per worker.
std::optional<Error> read_parallel(ByteSource &source, const std::string &path, Joiner &joiner,
                                   unsigned threads, std::size_t chunk_bytes, bool zero_based,
                                   std::vector<PairBlocks> &pairs) {
  const std::size_t nslots = threads + 2;
  std::vector<std::unique_ptr<Slot>> slots;
  for (std::size_t i = 0; i < nslots; ++i) slots.push_back(std::make_unique<Slot>());

  std::mutex mutex;
  std::condition_variable work_ready, piece_done;
  std::deque<Slot *> queue;
  bool stop = false;

  auto parse_pieces = [&](unsigned w) {
    for (;;) {
      Slot *slot;
      {
        std::unique_lock lock(mutex);
        work_ready.wait(lock, [&] { return stop || !queue.empty(); });
        if (stop) return;
        slot = queue.front();
        queue.pop_front();
      }
      parse_slot(*slot, pairs[w], zero_based);
      {
        std::lock_guard lock(mutex);
        slot->parsed = true;
      }
      piece_done.notify_all();
    }
  };

  std::optional<Error> failure;
  auto read_and_join = [&] {
    // However this worker ends, the parsers are let go.
    struct LetGo {
      std::mutex &mutex;
      std::condition_variable &work_ready;
      bool &stop;
      ~LetGo() {
        {
          std::lock_guard lock(mutex);
          stop = true;
        }
        work_ready.notify_all();
      }
    } let_go{mutex, work_ready, stop};
    Cutter cutter(source, chunk_bytes);
    std::size_t cut = 0, joined = 0;
    bool ended = false;
    for (;;) {
      while (!ended && cut - joined < nslots) {
        Slot &slot = *slots[cut % nslots];
        slot.parsed = false;
        slot.out_of_memory = false;
        if (!cutter.next(slot.text)) {
          ended = true;
          break;
        }
        {
          std::lock_guard lock(mutex);
          queue.push_back(&slot);
        }
        work_ready.notify_one();
        ++cut;
      }
      if (source.error() != 0) {
        failure = file_failure(path, source.error());
        return;
      }
      if (joined == cut) return;
      Slot &slot = *slots[joined % nslots];
      bool parse_here = false;
      {
        std::unique_lock lock(mutex);
        // The queue holds the pieces in order, so a due piece that is still
        // queued is at its front.
        piece_done.wait(lock, [&] {
          return slot.parsed || (!queue.empty() && queue.front() == &slot);
        });
        if (!slot.parsed) {
          queue.pop_front();
          parse_here = true;
        }
      }
      if (parse_here) parse_slot(slot, pairs[0], zero_based);
      failure = joiner.add(slot);
      if (failure) return;
      ++joined;
    }
  };

  const bool ran = run_workers(threads + 1, [&](unsigned w) {
    if (w == 0) {
      read_and_join();
    } else {
      parse_pieces(w);
    }
  });
  if (!ran && !failure) failure = out_of_memory_error();
  return failure;
}

// Undoes the shift of a file that turned out not to be zero-based.
void one_based_after_all(ExampleRecords &out) {
  for (int32_t i = 0; i < out.count; ++i) {
    for (FeaturePair *p = out.docs[i].features; p->feature != 0; ++p) --p->feature;
  }
  if (out.highest_feature > 0) --out.highest_feature;
}

}  // namespace

std::optional<Error> read_text_examples(ByteSource &source, const std::string &path,
                                        ExampleRecords &out, unsigned threads,
                                        std::size_t chunk_bytes, const ReadEvents &events,
                                        ZeroBased base) {
  return guarded([&]() -> std::optional<Error> {
    if (events.text_start) events.text_start();
    const bool zero_based = base != ZeroBased::no;
    threads = thread_count(threads);
    Joiner joiner(path, source, events);
    std::vector<PairBlocks> pairs(threads <= 1 ? 1 : threads + 1);
    // A regular file is read by range on every worker; anything else through
    // one reading worker.
    int fd = -1;
    int64_t offset = 0, size = 0;
    std::optional<Error> failure;
    if (threads > 1 && source.unread_range(fd, offset, size)) {
      failure = read_text_ranges(
          fd, offset, size, path, threads, chunk_bytes, zero_based, pairs,
          [&](ExampleChunk &piece, std::size_t text_size, std::size_t line_at) {
            return joiner.add(piece, text_size, line_at);
          });
      if (!failure) source.consumed_elsewhere(static_cast<uint64_t>(size));
    } else {
      failure = threads <= 1
                    ? read_sequential(source, path, joiner, chunk_bytes, zero_based, pairs[0])
                    : read_parallel(source, path, joiner, threads, chunk_bytes, zero_based, pairs);
    }
    for (PairBlocks &p : pairs) p.hand_over(out.blocks);
    if (failure) return failure;
    joiner.finish(out);
    out.zero_based = zero_based;
    if (base == ZeroBased::automatic && !joiner.saw_zero()) {
      one_based_after_all(out);
      out.zero_based = false;
    }
    return std::nullopt;
  });
}

}  // namespace tallow
