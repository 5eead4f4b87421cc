#include "text_range_reader.h"

#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "byte_source.h"
#include "fault_points.h"
#include "pair_blocks.h"
#include "parallel.h"

namespace tallow {
namespace {

// The lines of one piece, read into a worker's buffer.
struct PieceText {
  const char *begin = nullptr,
             *end = nullptr;  // empty when no line starts in the piece
  int error = 0;
};

// Piece [a, b) of the range [0, size) that starts at `base` in the file:
// reads from the byte before a (whether it is a line end tells whether a
// line starts at a), finds the first line that starts in [a, b), and reads
// on behind b until the line that holds byte b - 1 has ended.
PieceText load_piece(int fd, int64_t base, int64_t size, int64_t a, int64_t b,
                     GrowingArray<char> &text) {
  PieceText piece;
  const int64_t from = a == 0 ? 0 : a - 1;
  text.resize(static_cast<std::size_t>(b - from));
  std::size_t have = read_at(fd, text.data(), text.size(), base + from, piece.error);
  text.resize(have);
  if (piece.error != 0 || have == 0) return piece;
  std::size_t start = 0;
  if (a > 0) {
    // A line starts at a + i where byte a + i - 1 (text[i]) is a line end;
    // one that starts at b belongs to the next piece.
    const void *nl = std::memchr(text.data(), '\n', have - 1);
    if (nl == nullptr) return piece;
    start = static_cast<std::size_t>(static_cast<const char *>(nl) - text.data()) + 1;
  }
  // The last line ends at the first line end from byte b - 1 on.
  std::size_t scanned = have - 1;
  std::size_t step = 4096;
  for (;;) {
    const void *nl = std::memchr(text.data() + scanned, '\n', text.size() - scanned);
    if (nl != nullptr) {
      text.resize(static_cast<std::size_t>(static_cast<const char *>(nl) - text.data()) + 1);
      break;
    }
    scanned = text.size();
    const int64_t at = from + static_cast<int64_t>(scanned);
    if (at >= size) break;
    const std::size_t want = static_cast<std::size_t>(
        size - at < static_cast<int64_t>(step) ? size - at : static_cast<int64_t>(step));
    text.resize(scanned + want);
    const std::size_t got = read_at(fd, text.data() + scanned, want, base + at, piece.error);
    text.resize(scanned + got);
    if (piece.error != 0) return piece;
    if (got < want) break;  // the file ended sooner than its size said
    step *= 2;
  }
  piece.begin = text.data() + start;
  piece.end = text.data() + text.size();
  return piece;
}

struct Piece {
  ExampleChunk chunk;
  std::size_t text_size = 0;  // bytes of the lines parsed
  std::size_t line_at = 0;    // where the failing line begins in them
  int read_error = 0;
  bool out_of_memory = false;
  bool done = false;
  std::string failing_line;  // a copy: the worker's buffer goes on to other pieces
};

// Points the failure of a parsed piece at a copy of its line.
void keep_failing_line(Piece &piece) {
  ExampleChunk &c = piece.chunk;
  piece.failing_line.assign(c.failure_begin, c.failure_end);
  const char *copy = piece.failing_line.data();
  if (c.failure.item != nullptr) c.failure.item = copy + (c.failure.item - c.failure_begin);
  c.failure_begin = copy;
  c.failure_end = copy + piece.failing_line.size();
}

}  // namespace

std::optional<Error> read_text_ranges(int fd, int64_t offset, int64_t size,
                                      const std::string &path, unsigned threads,
                                      std::size_t piece_bytes, bool zero_based,
                                      std::vector<PairBlocks> &pairs, const PieceSink &sink) {
  if (threads < 1) threads = 1;
  if (piece_bytes < 1) piece_bytes = 1;
  const int64_t each = static_cast<int64_t>(piece_bytes);
  const std::size_t count = static_cast<std::size_t>((size + each - 1) / each);
  // Pieces taken but not yet handed on; a worker that runs ahead waits.
  const std::size_t window = 2 * static_cast<std::size_t>(threads) + 2;
  std::vector<std::unique_ptr<Piece>> slots;
  for (std::size_t i = 0; i < window; ++i) slots.push_back(std::make_unique<Piece>());
  if (pairs.size() < threads) pairs.resize(threads);
  std::vector<GrowingArray<char>> texts(threads);

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0, joined = 0;
  bool stop = false;

  auto parse = [&](std::size_t k, unsigned w) {
    Piece &piece = *slots[k % window];
    piece.read_error = 0;
    piece.out_of_memory = false;
    const int64_t a = static_cast<int64_t>(k) * each;
    const int64_t b = size - a < each ? size : a + each;
    try {
      const PieceText text = load_piece(fd, offset, size, a, b, texts[w]);
      piece.read_error = text.error;
      parse_example_chunk(text.begin, text.end, pairs[w], piece.chunk, zero_based);
      piece.text_size = static_cast<std::size_t>(text.end - text.begin);
      piece.line_at = 0;
      if (piece.chunk.failed) {
        piece.line_at = static_cast<std::size_t>(piece.chunk.failure_begin - text.begin);
        keep_failing_line(piece);
      }
    } catch (const std::bad_alloc &) {
      piece.out_of_memory = true;
    }
  };
  // Takes the next piece when the window has room for it.
  auto take = [&](std::size_t &k) {
    if (stop || next >= count || next >= joined + window) return false;
    k = next++;
    return true;
  };

  std::optional<Error> failure;
  bool joining = false;  // a worker is handing pieces on
  // Hands on the parsed pieces that are due, in order; called with the lock
  // held, by one worker at a time.
  auto hand_on = [&](std::unique_lock<std::mutex> &lock) {
    joining = true;
    while (!stop && joined < count && slots[joined % window]->done) {
      Piece &due = *slots[joined % window];
      lock.unlock();
      std::optional<Error> result;
      if (due.read_error != 0) {
        result = file_failure(path, due.read_error);
      } else if (due.out_of_memory) {
        result = out_of_memory_error();
      } else {
        pass_fault_point(FaultPoint::hand_on);
        result = sink(due.chunk, due.text_size, due.line_at);
      }
      lock.lock();
      due.done = false;
      ++joined;
      if (result) {
        failure = std::move(result);
        stop = true;
      }
    }
    joining = false;
  };
  // Every worker parses pieces; whoever finishes one hands on what is due
  // unless another worker is at it. A worker waits only while the window
  // is full, which the workers parsing its pieces end; so the read ends
  // even where no other thread could be started.
  auto work_on = [&](unsigned w) {
    std::unique_lock lock(mutex);
    for (;;) {
      std::size_t k = 0;
      bool took = false;
      changed.wait(lock, [&] {
        took = take(k);
        return took || stop || next >= count;
      });
      if (!took) return;
      lock.unlock();
      parse(k, w);
      lock.lock();
      slots[k % window]->done = true;
      if (!joining) hand_on(lock);
      lock.unlock();
      changed.notify_all();
      lock.lock();
    }
  };

  // An exception that leaves a worker (the sink's std::bad_alloc, most
  // likely while it hands pieces on) stops every worker, whatever the state
  // it left behind, and is thrown again here once all of them have ended:
  // otherwise the others would wait for a hand-on that never comes.
  std::exception_ptr thrown;
  auto work = [&](unsigned w) noexcept {
    try {
      work_on(w);
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!thrown) thrown = std::current_exception();
      stop = true;
      joining = false;
      changed.notify_all();
    }
  };

  run_workers(threads, work);
  if (thrown && !failure) std::rethrow_exception(thrown);
  return failure;
}

}  // namespace tallow
