// A read that fails while its pieces are handed on in file order, or whose
// caller's progress callback throws, must end: every worker stops, the
// failure comes back (out of memory as an out-of-memory Error, the caller's
// exception as itself) and nothing ends the process. Each case runs in a
// child process under an alarm, so a hang is a failure, not a stuck test.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte_source.h"
#include "error_values.h"
#include "example_records.h"
#include "fault_points.h"
#include "tallow.hpp"
#include "test_support.h"
#include "text_example_reader.h"

namespace {

using tallow_test::PipeFeed;
using tallow_test::TempDir;

// What f printed in a child process given `seconds` (ended by SIGALRM
// after that), or how the child ended when it did not end well.
std::string in_child(const std::function<std::string()> &f, unsigned seconds = 60) {
  const tallow_test::RunResult r = tallow_test::capture([&] {
    alarm(seconds);
    const std::string s = f();
    std::fputs(s.c_str(), stdout);
  });
  if (r.status != 0) {
    return "child ended by a signal (a hang ends by SIGALRM) or status " +
           std::to_string(r.status) + "; stderr: " + r.err;
  }
  return r.out;
}

// Lines of about 60 bytes until `bytes`.
std::string example_text(std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 64);
  for (int i = 0; s.size() < bytes; ++i) {
    s += i % 3 == 0 ? "-1" : "+1";
    s += " 1:0.25 7:" + std::to_string(i % 1000) + " 40:1.5 123:-2 9000:3e-5 # comment\n";
  }
  return s;
}

std::string kind_name(tallow::ErrorKind kind) {
  switch (kind) {
    case tallow::ErrorKind::io:
      return "io";
    case tallow::ErrorKind::format:
      return "format";
    case tallow::ErrorKind::out_of_memory:
      return "out_of_memory";
    case tallow::ErrorKind::invalid_argument:
      return "invalid_argument";
  }
  return "?";
}

template <typename T>
std::string outcome(const tallow::Result<T> &r) {
  return r ? "ok" : kind_name(r.error().kind) + ": " + r.error().message;
}

std::string outcome(const std::optional<tallow::Error> &e) {
  return e ? kind_name(e->kind) + ": " + e->message : "ok";
}

// The k-th pass of the hand-on fault point (from 1) throws std::bad_alloc,
// as the joiner's growing arrays do when memory runs out.
std::atomic<int> passes_left{0};
void fail_kth_hand_on(tallow::FaultPoint point) {
  if (point == tallow::FaultPoint::hand_on && passes_left.fetch_sub(1) == 1) throw std::bad_alloc();
}
struct FailHandOn {
  explicit FailHandOn(int k) {
    passes_left = k;
    tallow::fault_hook = &fail_kth_hand_on;
  }
  ~FailHandOn() { tallow::fault_hook = nullptr; }
};

enum class Input { regular_file, pipe, memory };
const char *input_name(Input in) {
  return in == Input::regular_file ? "regular file" : in == Input::pipe ? "pipe" : "memory";
}

// The library's reader of text examples in pieces of 4 kB: each input form
// and thread count takes its own path (one thread reads in turn; a regular
// file is read by ranges on every worker; anything else through one
// reading worker). Failing at the first, a middle and the last of the 50
// pieces: the workers had pieces parsed and waiting, more than the window
// of pieces taken holds, when the hand-on failed.
TEST(ReadingFaults, FailureAtHandOnEndsTheReadAsOutOfMemory) {
  TempDir dir;
  constexpr std::size_t kPiece = 4096;
  const std::string text = example_text(50 * kPiece - 100);
  const std::string path = dir.file("set.dat");
  tallow_test::write_file(path, text);
  for (Input in : {Input::regular_file, Input::pipe, Input::memory}) {
    for (unsigned threads : {1u, 2u, 4u, 8u}) {
      for (int k : {1, 25, 50}) {
        const std::string got = in_child([&] {
          FailHandOn fail(k);
          std::optional<PipeFeed> feed;
          tallow::ByteSource source;
          if (in == Input::regular_file) {
            if (source.open(path.c_str())) return std::string("cannot open");
          } else if (in == Input::pipe) {
            feed.emplace(text);
            if (source.open(feed->path().c_str())) return std::string("cannot open the pipe");
          } else {
            if (source.attach_memory(text.data(), text.size())) return std::string("cannot attach");
          }
          tallow::ExampleRecords set;
          // The reader lets std::bad_alloc pass; the entry points make it an Error.
          return outcome(tallow::guarded(
              [&] { return tallow::read_text_examples(source, "set.dat", set, threads, kPiece); }));
        });
        EXPECT_EQ(got, "out_of_memory: Out of memory!")
            << input_name(in) << ", " << threads << " threads, failing at piece " << k;
      }
    }
  }
}

// The C++ API, the CSR reader of the Python module included: a regular
// file and a pipe (which the CSR reader cuts into pieces on one reading
// worker that hands them on to the parsers).
TEST(ReadingFaults, FailureAtHandOnThroughTheApi) {
  TempDir dir;
  const std::string text = example_text(std::size_t(12) << 20);
  const std::string path = dir.file("set.dat");
  tallow_test::write_file(path, text);
  for (unsigned threads : {1u, 2u, 4u}) {
    tallow::Options options;
    options.threads = threads;
    for (int k : {1, 2}) {
      const std::string where =
          std::to_string(threads) + " threads, failing at piece " + std::to_string(k);
      EXPECT_EQ(in_child([&] {
                  FailHandOn fail(k);
                  return outcome(tallow::read_examples(path, options));
                }),
                "out_of_memory: Out of memory!")
          << "read_examples, " << where;
      EXPECT_EQ(in_child([&] {
                  FailHandOn fail(k);
                  PipeFeed feed(text);
                  return outcome(tallow::read_examples_csr(feed.path(), options));
                }),
                "out_of_memory: Out of memory!")
          << "read_examples_csr of a pipe, " << where;
    }
  }
}

// The caller's own exception, of a type the library knows nothing of.
struct Cancelled {
  int at;
};

// A progress callback that throws at its k-th call: the call throws that
// same exception, and the callback is not called again (the read stopped,
// on every worker). A std::bad_alloc of the callback's own comes back as
// itself too, not as an Error. 12 pieces of input: more than 4 threads keep
// taken at once.
TEST(ReadingFaults, ThrowingProgressCallbackComesBackAsItself) {
  TempDir dir;
  const std::string text = example_text(std::size_t(12) << 20);
  const std::string path = dir.file("set.dat");
  tallow_test::write_file(path, text);
  for (Input in : {Input::regular_file, Input::pipe, Input::memory}) {
    for (unsigned threads : {1u, 2u, 4u, 8u}) {
      for (int k : {1, 5}) {
        for (bool bad_alloc : {false, true}) {
          const std::string got = in_child([&] {
            int calls = 0;
            tallow::Options options;
            options.threads = threads;
            options.progress = [&](std::string_view stage, uint64_t, uint64_t) {
              if (stage != "reading") throw std::logic_error("stage " + std::string(stage));
              if (++calls == k) {
                if (bad_alloc) throw std::bad_alloc();
                throw Cancelled{k};
              }
            };
            std::string result;
            try {
              std::optional<PipeFeed> feed;
              if (in == Input::regular_file) {
                result = outcome(tallow::read_examples(path, options));
              } else if (in == Input::pipe) {
                feed.emplace(text);
                result = outcome(tallow::read_examples(feed->path(), options));
              } else {
                result = outcome(tallow::read_examples_buffer(text, options));
              }
            } catch (const Cancelled &c) {
              result = "Cancelled at " + std::to_string(c.at);
            } catch (const std::bad_alloc &) {
              result = "std::bad_alloc";
            }
            return result + " after " + std::to_string(calls) + " calls";
          });
          const std::string thrown =
              bad_alloc ? "std::bad_alloc" : "Cancelled at " + std::to_string(k);
          EXPECT_EQ(got, thrown + " after " + std::to_string(k) + " calls")
              << input_name(in) << ", " << threads << " threads, throwing at call " << k;
        }
      }
    }
  }
}

TEST(ReadingFaults, ThrowingProgressCallbackStopsTraining) {
  auto set = tallow::read_examples_buffer(example_text(20000), tallow::Options{});
  ASSERT_TRUE(set) << set.error().what();
  for (unsigned threads : {1u, 4u}) {
    const std::string got = in_child([&] {
      int calls = 0;
      tallow::Options options;
      options.threads = threads;
      options.progress = [&](std::string_view, uint64_t, uint64_t) {
        if (++calls == 2) throw Cancelled{2};
      };
      try {
        return outcome(tallow::train(*set, 10, options));
      } catch (const Cancelled &c) {
        return "Cancelled at " + std::to_string(c.at) + " after " + std::to_string(calls) +
               " calls";
      }
    });
    EXPECT_EQ(got, "Cancelled at 2 after 2 calls") << threads << " threads";
  }
}

}  // namespace
