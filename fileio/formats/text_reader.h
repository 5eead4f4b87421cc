// The one reader of text example files, for whatever a line becomes: the
// input is cut into pieces, the pieces are parsed on all workers and handed
// on strictly in file order to a joiner, which stops at the first piece that
// failed; so the result and every error report are those of reading the file
// line by line, however it was cut.
//
// A regular, uncompressed file is cut by position alone: piece k holds the
// lines that start in [k * piece_bytes, (k + 1) * piece_bytes), and the
// worker that takes it reads it from the file (pread) into a buffer of its
// own, the last line read on to its end. Anything else (a pipe, gzip, memory)
// is cut at line ends by one cutter on the calling thread (worker 0, where a
// signal interrupts the read and the caller's InterruptCheck is asked),
// which hands the pieces to every worker and parses one itself when too many
// wait.
//
// What a line becomes is the sink's, a type chosen at compile time as the
// line grammar's two forms are:
//   Rows         what one piece's examples become (reused after it is joined)
//   Store        a worker's own storage (the pair blocks of the records)
//   parse(line, end, rows, store, zero_based, result) -> bool
//                the line parsed, nothing kept yet (ParsedLine as the grammar
//                gives it); zero_based: feature numbers start at 0
//   commit(rows, store, result) -> bool
//                keeps the parsed line; true when its first feature is
//                stored as column 0 (written as 0 in a zero-based read)
//   clear(rows), rows_of(rows)
//   join(rows)   the next piece in file order (may throw std::bad_alloc)
//   finish(rows, highest, shift, zero_based) -> optional<Error>
//                after the last piece: shift is 1 where a file read from 0
//                held no feature 0 and is from 1 after all
// The reader itself checks the feature limit, counts the lines, keeps the
// failing line and turns it into the Error, and decides the zero-based shift.
#pragma once

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "byte_source.h"
#include "error_values.h"
#include "example_line.h"
#include "fault_points.h"
#include "interruption.h"
#include "options.hpp"
#include "page_array.h"
#include "parallel.h"
#include "read_events.h"
#include "threads.h"

namespace tallow {

namespace text_reader_detail {

// A piece's read buffer by position (grown for a longer line).
constexpr std::size_t kReadBytes = std::size_t(256) << 10;

// One piece of the input and what it became.
template <typename Rows>
struct Piece {
  enum class State { free, taken, cut, parsed };
  State state = State::free;
  Rows rows;
  PageArray<char> text;       // a cut piece's lines
  uint64_t begin = 0;         // where a cut piece's text starts in the input
  std::size_t text_size = 0;  // bytes of the lines that start in the piece
  int64_t lines = 0;          // physical lines before the failing one (all where none failed)
  int32_t highest = 0;        // highest feature number as stored (from 1)
  bool saw_zero = false;      // a line's first feature was written as 0 (reading from 0)
  ReadFailure read_error;
  bool out_of_memory = false;
  bool failed = false;  // a line failed; the piece ends before it
  ParsedLine failure;
  std::string failing_line;     // a copy: failure.item points into it
  uint64_t failure_offset = 0;  // where the failing line starts in the input

  bool stops() const { return failed || read_error || out_of_memory; }
  void reset() {
    text_size = 0;
    lines = 0;
    highest = 0;
    saw_zero = false;
    read_error = {};
    out_of_memory = false;
    failed = false;
  }
};

// The lines of a read: those that start in [begin, end) of the input,
// counted from where the read starts.
struct LineStarts {
  uint64_t begin = 0;
  uint64_t end = UINT64_MAX;
};

// Where the lines of a byte range start: behind a line end in the range, or
// at 0 for the range from 0.
inline LineStarts line_starts(const ByteRange &range) {
  LineStarts s;
  if (range.whole()) return s;
  if (range.offset == 0) {
    s.begin = 0;
  } else {
    s.begin = range.offset == UINT64_MAX ? UINT64_MAX : range.offset + 1;  // no line there
  }
  if (range.length > 0) {
    const uint64_t length = static_cast<uint64_t>(range.length);
    s.end = range.offset > UINT64_MAX - 1 - length ? UINT64_MAX : range.offset + length + 1;
  }
  return s;
}

// Line ends in [from, to).
inline int64_t count_line_ends(const char *from, const char *to) {
  int64_t n = 0;
  while (from < to) {
    const void *nl = std::memchr(from, '\n', static_cast<std::size_t>(to - from));
    if (nl == nullptr) break;
    ++n;
    from = static_cast<const char *>(nl) + 1;
  }
  return n;
}

// Cuts the next piece of a stream: what was left over from the last one,
// then at least piece_bytes more, up to the last line end. A line longer
// than that is taken whole. Of the lines, only those that start in `starts`
// are handed out: the ones before are passed over (their line ends
// counted), and the stream is read no further than the line that starts
// at its end. False when nothing is left.
class Cutter {
 public:
  Cutter(ByteSource &source, std::size_t piece_bytes, LineStarts starts)
      : source_(source), piece_(piece_bytes), starts_(starts) {}

  // text's lines, which start at `at` of the stream.
  bool next(PageArray<char> &text, uint64_t &at) {
    while (!done_ && next_raw(text)) {
      const uint64_t begin = pos_;
      pos_ += text.size();
      std::size_t front = 0;
      if (starts_.begin > begin) {
        // The first line to keep is behind the first line end at or after begin - 1.
        const uint64_t from = starts_.begin - 1 - begin;
        const char *nl =
            from < text.size()
                ? static_cast<const char *>(std::memchr(
                      text.data() + from, '\n', text.size() - static_cast<std::size_t>(from)))
                : nullptr;
        front = nl != nullptr ? static_cast<std::size_t>(nl - text.data()) + 1 : text.size();
        skipped_lines_ += count_line_ends(text.data(), text.data() + front);
      }
      std::size_t back = text.size();
      if (begin + front >= starts_.end) {
        back = front;
        done_ = true;
      } else if (starts_.end <= pos_) {
        // Up to the line end before the first line that starts at or after the end.
        const std::size_t from = static_cast<std::size_t>(starts_.end - 1 - begin);
        const char *nl =
            static_cast<const char *>(std::memchr(text.data() + from, '\n', text.size() - from));
        if (nl != nullptr) {
          back = static_cast<std::size_t>(nl - text.data()) + 1;
          done_ = true;
        }
      }
      if (front > 0) std::memmove(text.data(), text.data() + front, back - front);
      text.resize(back - front);
      at = begin + front;
      if (text.size() > 0) return true;
    }
    return false;
  }

  // The line ends before the first line handed out.
  int64_t skipped_lines() const { return skipped_lines_; }
  // Whether the stream was left before its end, the lines it holds past
  // the last one handed out not wanted.
  bool left_early() const { return done_; }

 private:
  bool next_raw(PageArray<char> &text) {
    text.clear();
    text.append(carry_.data(), carry_.size());
    carry_.clear();
    std::size_t target = piece_;
    std::size_t scanned = 0;  // bytes known to hold no line end
    while (!ended_) {
      const std::size_t have = text.size();
      if (have < target) {
        text.resize(target);
        const std::size_t got = source_.read(text.data() + have, target - have);
        text.resize(have + got);
        if (have + got < target) ended_ = true;
      }
      const char *nl =
          static_cast<const char *>(memrchr(text.data() + scanned, '\n', text.size() - scanned));
      if (nl != nullptr) {
        const std::size_t cut = static_cast<std::size_t>(nl - text.data()) + 1;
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
  std::size_t piece_;
  LineStarts starts_;
  PageArray<char> carry_;
  bool ended_ = false;
  bool done_ = false;
  uint64_t pos_ = 0;  // where the next raw piece starts in the stream
  int64_t skipped_lines_ = 0;
};

// What a read ends with when its caller asked it to stop.
inline Error stopped_by_caller() { return invalid_argument_error("reading stopped by its caller"); }

}  // namespace text_reader_detail

// The pieces and read buffers a reader grows, for a caller that reads the
// same kind of input again and again (a pass over a file each time): handed
// to every read, they are faulted in once and reused from read to read.
// One read at a time.
template <typename Sink>
struct TextReaderSpace {
  std::vector<std::unique_ptr<text_reader_detail::Piece<typename Sink::Rows>>> slots;
  std::vector<PageArray<char>> buffers;
  // Pieces of a regular file parsed ahead of the one handed on, at most
  // (0: as many as a read of its own takes); bounds the memory of larger pieces.
  std::size_t most_ahead = 0;
};

template <typename Sink>
class TextReader {
  using Rows = typename Sink::Rows;
  using Store = typename Sink::Store;
  using Piece = text_reader_detail::Piece<Rows>;
  using State = typename Piece::State;

 public:
  // threads as resolved by the caller (0 is taken as 1).
  TextReader(ByteSource &source, const std::string &path, unsigned threads, std::size_t piece_bytes,
             const ReadEvents &events, ZeroBased zero_based, Sink &sink, const ByteRange &range,
             TextReaderSpace<Sink> *space = nullptr)
      : source_(source),
        path_(path),
        threads_(threads < 1 ? 1 : threads),
        piece_bytes_(piece_bytes < 1 ? 1 : piece_bytes),
        events_(events),
        // A part can't know whether feature 0 occurs in another part.
        zero_based_(zero_based == ZeroBased::automatic && !range.whole() ? ZeroBased::yes
                                                                         : zero_based),
        lines_zero_based_(zero_based != ZeroBased::no),
        sink_(sink),
        starts_(text_reader_detail::line_starts(range)),
        space_(space != nullptr ? *space : own_space_),
        slots_(space_.slots),
        buffers_(space_.buffers) {}

  std::optional<Error> read() {
    if (events_.text_start) events_.text_start();
    const int64_t size_left = source_.remaining_size();
    start_ = source_.consumed();
    bytes_ = start_;
    total_ = size_left > 0 ? start_ + static_cast<uint64_t>(size_left) : 0;
    int fd = -1;
    int64_t offset = 0, size = 0;
    by_position_ = source_.unread_range(fd, offset, size);
    unsigned workers;
    if (by_position_) {
      fd_ = fd;
      range_begin_ = static_cast<uint64_t>(offset);
      range_end_ = range_begin_ + static_cast<uint64_t>(size);
      starts_begin_ = range_begin_ + std::min<uint64_t>(starts_.begin, static_cast<uint64_t>(size));
      starts_end_ = range_begin_ + std::min<uint64_t>(starts_.end, static_cast<uint64_t>(size));
      limit_ =
          static_cast<std::size_t>((starts_end_ - starts_begin_ + piece_bytes_ - 1) / piece_bytes_);
      count_ = limit_;
      workers = threads_;
      window_ = 2 * static_cast<std::size_t>(workers) + 2;
      if (space_.most_ahead > 0) window_ = std::min(window_, space_.most_ahead + 1);
    } else {
      // One cutter and `threads` parsers; a single thread cuts and parses in turn.
      workers = threads_ > 1 ? threads_ + 1 : 1;
      window_ = static_cast<std::size_t>(workers) + 1;
      cutter_.emplace(source_, piece_bytes_, starts_);
    }
    // Pieces kept from an earlier read start free; their rows and text are
    // cleared before they are filled.
    for (auto &p : slots_) p->state = State::free;
    while (slots_.size() < window_) slots_.push_back(std::make_unique<Piece>());
    if (buffers_.size() < (by_position_ ? workers : 0)) buffers_.resize(workers);
    stores_.resize(workers);

    // An exception that leaves a worker (std::bad_alloc of a sink or of the
    // hand-on, the caller's progress callback) stops every worker, whatever
    // state it left behind, and is thrown again here once all have ended:
    // otherwise the others would wait for a hand-on that never comes.
    run_workers(workers, [&](unsigned w) noexcept {
      try {
        work(w);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!thrown_) thrown_ = std::current_exception();
        stop_ = true;
        joining_ = false;
        changed_.notify_all();
      }
    });
    sink_.keep_stores(stores_);
    if (thrown_ && !failure_) std::rethrow_exception(thrown_);
    if (failure_) return std::move(failure_);
    if (by_position_) {
      source_.consumed_elsewhere(range_end_ - range_begin_);
    } else if (!cutter_->left_early() && !source_.finish()) {
      // A gzip stream read to its end: a corrupt or cut trailer is an error.
      return file_failure(path_, source_.error());
    }
    // A file read from 0 in which no feature 0 turned up is from 1 after all.
    const int32_t shift = zero_based_ == ZeroBased::automatic && !saw_zero_ ? 1 : 0;
    const bool set_zero_based = lines_zero_based_ && shift == 0;
    return sink_.finish(rows_, highest_ > 0 ? highest_ - shift : 0, shift, set_zero_based);
  }

 private:
  Piece &slot(std::size_t k) { return *slots_[k % window_]; }

  // Whether worker w may take the next piece now (called with the lock held).
  bool can_take(unsigned w) const {
    if (!by_position_ && (w != 0 || ended_)) return false;
    return next_ < limit_ && next_ < joined_ + window_;
  }
  // Whether nothing more will come to take or parse.
  bool nothing_left() const { return cut_.empty() && (next_ >= limit_ || ended_); }

  void work(unsigned w) {
    std::unique_lock lock(mutex_);
    for (;;) {
      enum { none, take, parse_cut } job = none;
      changed_.wait(lock, [&] {
        if (stop_) return true;
        if (can_take(w)) {
          job = take;
          return true;
        }
        if (!cut_.empty()) {
          job = parse_cut;
          return true;
        }
        return nothing_left();
      });
      if (job == none) return;
      if (job == take) {
        const std::size_t k = next_++;
        Piece &p = slot(k);
        p.state = State::taken;
        p.reset();
        lock.unlock();
        if (by_position_) {
          parse_guarded(p, [&] { parse_range(k, p, w); });
          lock.lock();
          parsed(k, p, lock);
        } else {
          bool more = true;
          parse_guarded(p, [&] { more = cut(p); });
          lock.lock();
          if (!more && !p.stops()) {
            // The input ended: piece k does not exist.
            ended_ = true;
            limit_ = count_ = k;
            p.state = State::free;
            --next_;
          } else if (p.stops()) {
            parsed(k, p, lock);
          } else {
            p.state = State::cut;
            cut_.push_back(k);
          }
        }
      } else {
        const std::size_t k = cut_.front();
        cut_.pop_front();
        Piece &p = slot(k);
        if (k < limit_) {
          lock.unlock();
          parse_guarded(p, [&] { parse_text(p, w); });
          lock.lock();
        }
        parsed(k, p, lock);
      }
      changed_.notify_all();
    }
  }

  // Runs f, keeping running out of memory as the piece's failure.
  template <typename F>
  void parse_guarded(Piece &p, F f) {
    try {
      f();
    } catch (const std::bad_alloc &) {
      p.out_of_memory = true;
    }
  }

  // Piece k is parsed; hands on what is due unless another worker is at it
  // (called with the lock held).
  void parsed(std::size_t k, Piece &p, std::unique_lock<std::mutex> &lock) {
    p.state = State::parsed;
    if (p.stops() && k < limit_) {
      // Nothing after it is needed.
      limit_ = k + 1;
      if (!by_position_) ended_ = true;
    }
    if (!joining_) hand_on(lock);
  }

  void hand_on(std::unique_lock<std::mutex> &lock) {
    joining_ = true;
    while (!stop_ && joined_ < count_ && slot(joined_).state == State::parsed) {
      Piece &due = slot(joined_);
      lock.unlock();
      std::optional<Error> result = join(due);
      lock.lock();
      due.state = State::free;
      ++joined_;
      if (result) {
        failure_ = std::move(result);
        stop_ = true;
      }
    }
    if (joined_ >= count_) stop_ = true;  // every piece is in
    joining_ = false;
  }

  // The next piece in file order, into the sink; its failure is the read's.
  std::optional<Error> join(Piece &p) {
    if (p.read_error) return file_failure(path_, p.read_error);
    if (p.out_of_memory) return out_of_memory_error();
    pass_fault_point(FaultPoint::hand_on);
    const std::size_t n = Sink::rows_of(p.rows);
    if (rows_ + n > static_cast<std::size_t>(INT32_MAX)) {
      return content_failure(path_, "holds more than 2147483647 examples");
    }
    sink_.join(p.rows);
    rows_ += n;
    highest_ = std::max(highest_, p.highest);
    saw_zero_ = saw_zero_ || p.saw_zero;
    bytes_ += p.text_size;
    if (events_.joined && !events_.joined(static_cast<int64_t>(rows_),
                                          p.failed ? p.failure_offset : bytes_, total_)) {
      return text_reader_detail::stopped_by_caller();
    }
    if (p.failed) {
      const char *b = p.failing_line.data();
      Error e = describe_line_failure(p.failure, b, b + p.failing_line.size(),
                                      static_cast<int64_t>(rows_));
      e.file = path_;
      int64_t before = 0;
      if (std::optional<Error> counted = lines_before(before)) return counted;
      e.line = before + lines_ + p.lines + 1;
      // The offending item, or the line where no item is to blame.
      const char *at =
          p.failure.item != nullptr && p.failure.error != LineError::no_item ? p.failure.item : b;
      e.offset = static_cast<int64_t>(p.failure_offset) + (at - b);
      return e;
    }
    lines_ += p.lines;
    return std::nullopt;
  }

  // The line [line, line_end) (line_end behind its '\n', or at the end of
  // the input), which starts at `offset` in the input, into the piece;
  // false when it fails, the failure kept in the piece.
  [[gnu::always_inline]] bool take_line(Piece &p, Store &store, const char *line,
                                        const char *line_end, uint64_t offset) {
    if (*line == '#') {  // lines that begin with '#' are skipped
      ++p.lines;
      return true;
    }
    ParsedLine r;
    bool ok = sink_.parse(line, line_end, p.rows, store, lines_zero_based_, r);
    // The limit applies to the numbers as written.
    if (ok && r.last_feature > kMaxFeatureNumber) {
      r.error = LineError::feature_limit;
      ok = false;
    }
    if (!ok) {
      p.failed = true;
      p.failing_line.assign(line, line_end);
      if (r.item != nullptr) r.item = p.failing_line.data() + (r.item - line);
      p.failure = r;
      p.failure_offset = offset;
      return false;
    }
    const bool at_zero = sink_.commit(p.rows, store, r);
    if (r.pairs > 0) {
      const int64_t highest = r.last_feature + (lines_zero_based_ ? 1 : 0);
      if (highest > p.highest) p.highest = static_cast<int32_t>(highest);
      if (at_zero && lines_zero_based_) p.saw_zero = true;
    }
    ++p.lines;
    return true;
  }

  // The lines of the input before the first one read: counted only now,
  // when an error names a line, on all threads for a file read by position.
  std::optional<Error> lines_before(int64_t &lines) {
    if (!by_position_) {
      lines = cutter_->skipped_lines();
      return std::nullopt;
    }
    if (starts_begin_ == range_begin_) return std::nullopt;
    // Every line end before the one in front of the first line, and that one.
    const uint64_t from = range_begin_, to = starts_begin_ - 1;
    const Ranges parts =
        split(static_cast<std::size_t>((to - from + text_reader_detail::kReadBytes - 1) /
                                       text_reader_detail::kReadBytes),
              threads_, 16);
    std::vector<int64_t> counts(parts.workers, 0);
    std::vector<int> errors(parts.workers, 0);
    parallel_for(parts, [&](std::size_t b, std::size_t e, unsigned w) {
      std::vector<char> buf(text_reader_detail::kReadBytes);
      for (std::size_t k = b; k < e && errors[w] == 0; ++k) {
        const uint64_t at = from + k * text_reader_detail::kReadBytes;
        const std::size_t want =
            static_cast<std::size_t>(std::min<uint64_t>(text_reader_detail::kReadBytes, to - at));
        const std::size_t got = read_at(fd_, buf.data(), want, static_cast<int64_t>(at), errors[w]);
        if (errors[w] == 0 && got < want) errors[w] = EIO;  // the file was cut short meanwhile
        counts[w] += text_reader_detail::count_line_ends(buf.data(), buf.data() + got);
      }
    });
    lines = 1;
    for (unsigned w = 0; w < parts.workers; ++w) {
      if (errors[w] != 0) return file_failure(path_, errors[w]);
      lines += counts[w];
    }
    return std::nullopt;
  }

  // Cuts the next piece of the stream into p; false at the end of the input.
  bool cut(Piece &p) {
    uint64_t at = 0;
    const bool more = cutter_->next(p.text, at);
    p.begin = at;
    p.text_size = p.text.size();
    if (source_.error()) {
      p.read_error = source_.error();
      return true;
    }
    return more;
  }

  // The lines of a cut piece.
  void parse_text(Piece &p, unsigned w) {
    Sink::clear(p.rows);
    Store &store = stores_[w];
    const char *text = p.text.data();
    const char *end = text + p.text.size();
    for (const char *line = text; line < end;) {
      const char *nl =
          static_cast<const char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
      const char *line_end = nl != nullptr ? nl + 1 : end;
      if (!take_line(p, store, line, line_end,
                     start_ + p.begin + static_cast<uint64_t>(line - text))) {
        return;
      }
      line = line_end;
    }
  }

  // Piece k of a regular file: the lines that start in it, read on past its
  // end to finish the last one, into worker w's buffer a block at a time.
  void parse_range(std::size_t k, Piece &p, unsigned w) {
    Sink::clear(p.rows);
    // The caller may stop the read between pieces (asked on its own thread only).
    if (!go_on_polled()) {
      p.read_error = ReadFailure::system(EINTR);
      return;
    }
    const uint64_t begin = starts_begin_ + static_cast<uint64_t>(k) * piece_bytes_;
    const uint64_t end = std::min<uint64_t>(begin + piece_bytes_, starts_end_);
    Store &store = stores_[w];
    PageArray<char> &buf = buffers_[w];
    if (buf.size() < text_reader_detail::kReadBytes) buf.resize(text_reader_detail::kReadBytes);
    // buf[0, have) holds the file from offset base on; a line starts at
    // begin when the byte before it is a line end.
    uint64_t base = begin == range_begin_ ? begin : begin - 1;
    std::size_t have = 0, pos = 0;
    auto fill = [&]() -> bool {  // more bytes behind buf[have]; false at the end or on an error
      if (base + have >= range_end_) return false;
      if (pos > 0) {
        std::memmove(buf.data(), buf.data() + pos, have - pos);
        base += pos;
        have -= pos;
        pos = 0;
      }
      if (buf.size() - have < text_reader_detail::kReadBytes / 2) buf.resize(buf.size() * 2);
      const std::size_t want = std::min<uint64_t>(buf.size() - have, range_end_ - (base + have));
      int err = 0;
      const std::size_t got =
          read_at(fd_, buf.data() + have, want, static_cast<int64_t>(base + have), err);
      if (err != 0) {
        p.read_error = ReadFailure::system(err);
        return false;
      }
      have += got;
      return got > 0;
    };
    if (begin > range_begin_) {
      // The first line that starts in the piece: behind the first line end from begin - 1.
      for (;;) {
        const char *nl = static_cast<const char *>(std::memchr(buf.data() + pos, '\n', have - pos));
        if (nl != nullptr) {
          pos = static_cast<std::size_t>(nl - buf.data()) + 1;
          break;
        }
        pos = have;
        if (!fill()) return;
      }
    }
    const uint64_t first = base + pos;
    for (;;) {
      if (base + pos >= end) break;
      // The whole line in the buffer.
      const char *nl;
      std::size_t from = pos;  // buf[pos, from) holds no line end
      for (;;) {
        nl = static_cast<const char *>(std::memchr(buf.data() + from, '\n', have - from));
        if (nl != nullptr) break;
        const std::size_t checked = have - pos;  // fill() may move the line to the front
        if (!fill()) {
          if (p.read_error) return;
          break;
        }
        from = pos + checked;
      }
      const char *line = buf.data() + pos;
      const char *line_end = nl != nullptr ? nl + 1 : buf.data() + have;
      if (line == line_end) break;  // at the end of the file
      const uint64_t offset = start_ + (base + pos - range_begin_);
      pos = static_cast<std::size_t>(line_end - buf.data());
      if (!take_line(p, store, line, line_end, offset)) return;
    }
    p.text_size = static_cast<std::size_t>(base + pos - first);
  }

  ByteSource &source_;
  const std::string &path_;
  const unsigned threads_;
  const std::size_t piece_bytes_;
  const ReadEvents &events_;
  const ZeroBased zero_based_;
  const bool lines_zero_based_;  // every line is parsed with feature numbers from 0
  Sink &sink_;
  const text_reader_detail::LineStarts starts_;  // of the lines read, from where the input starts

  bool by_position_ = false;
  int fd_ = -1;
  uint64_t range_begin_ = 0, range_end_ = 0;    // file offsets of a regular file's text
  uint64_t starts_begin_ = 0, starts_end_ = 0;  // file offsets where the lines read start
  std::optional<text_reader_detail::Cutter> cutter_;
  TextReaderSpace<Sink> own_space_;  // where the caller keeps none
  TextReaderSpace<Sink> &space_;
  std::vector<std::unique_ptr<Piece>> &slots_;  // window_ of them in use
  std::vector<PageArray<char>> &buffers_;       // by position: one per worker
  std::vector<Store> stores_;                   // one per worker

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t window_ = 0;        // pieces taken and not yet joined, at most
  std::size_t next_ = 0;          // the next piece to take
  std::size_t limit_ = SIZE_MAX;  // pieces that may be taken: all, or up to one that stops
  std::size_t count_ = SIZE_MAX;  // pieces of the input (known at once by position)
  std::size_t joined_ = 0;
  std::deque<std::size_t> cut_;  // cut pieces waiting for a parser, in order
  bool ended_ = false;           // the cutter is done
  bool joining_ = false;         // a worker is handing pieces on
  bool stop_ = false;
  std::optional<Error> failure_;
  std::exception_ptr thrown_;

  // The joiner's, touched by one worker at a time.
  std::size_t rows_ = 0;
  int32_t highest_ = 0;
  bool saw_zero_ = false;
  int64_t lines_ = 0;   // physical lines of the pieces joined
  uint64_t start_ = 0;  // where the text starts in the input
  uint64_t bytes_ = 0;  // start_ plus the bytes of the pieces joined
  uint64_t total_ = 0;
};

// Reads the text example file of source through sink on `threads` threads
// (resolved by the caller), in pieces of piece_bytes. zero_based: how feature
// numbers are read (no: from 1; yes: from 0; automatic: from 0 where feature
// 0 occurs anywhere, else from 1; yes for a part of the input). range: the
// part of the input to read, its positions counted from where the source
// stands; a stream is read no further than the part's last line. A failing
// line's Error carries its physical line (every line of the input counted
// from 1) and the byte offset of the offending item (of the line where no
// item is to blame). Running out of memory throws std::bad_alloc, on
// whichever worker it happened. space: what the read grows, kept for the
// next read (none: the read's own).
template <typename Sink>
std::optional<Error> read_text(ByteSource &source, const std::string &path, unsigned threads,
                               std::size_t piece_bytes, const ReadEvents &events,
                               ZeroBased zero_based, Sink &sink, const ByteRange &range = {},
                               TextReaderSpace<Sink> *space = nullptr) {
  TextReader<Sink> reader(source, path, threads, piece_bytes, events, zero_based, sink, range,
                          space);
  return reader.read();
}

}  // namespace tallow
