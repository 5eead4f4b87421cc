// The progress line: what it draws, when, and that it leaves no trace.
#include "progress_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using tallow::ProgressLine;

// Everything written to the write end of a pipe so far.
class Pipe {
 public:
  // Non-blocking, because the write end stays open in this process: a blocking read of an empty
  // pipe would wait forever.
  Pipe() { EXPECT_EQ(::pipe2(ends_, O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  int fd() const { return ends_[1]; }
  // Takes what was read out of the pipe, so each call returns only the output since the last one.
  std::string drain() {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(ends_[0], buf, sizeof buf)) > 0;) s.append(buf, buf + n);
    return s;
  }

 private:
  int ends_[2];
};

TEST(ProgressLine, Texts) {
  // A total of 0 means unknown and drops the "of" part; the percentage stops at 100, so 5 of 4
  // does not give 125%.
  struct Case {
    const char *stage;
    uint64_t done, total;
    const char *text;
  } cases[] = {
      {"reading", 0, 0, "reading 0 B"},
      {"reading", 999, 0, "reading 999 B"},
      {"reading", 1500000, 3000000, "reading 1.5 MB of 3.0 MB (50%)"},
      {"reading", 2'400'000'000ULL, 2'400'000'000ULL, "reading 2.4 GB of 2.4 GB (100%)"},
      {"reading", 5, 4, "reading 5 B of 4 B (100%)"},
      {"training", 3, 10, "training: pass 3 of 10"},
      {"training", 7, 0, "training: pass 7"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ProgressLine::text(c.stage, c.done, c.total), c.text) << c.stage << " " << c.done;
  }
}

TEST(ProgressLine, DrawsInPlaceAndErasesItself) {
  Pipe pipe;
  {
    // With no delay the first show draws at once; the inner scope runs the destructor before the
    // last drain.
    ProgressLine line(pipe.fd(), true, std::chrono::seconds(0));
    line.show("training", 1, 4);
    EXPECT_EQ(pipe.drain(), "\rtraining: pass 1 of 4\033[K");
    // Redrawn at most every 100 ms.
    line.show("training", 2, 4);
    EXPECT_EQ(pipe.drain(), "");
    line.erase();
    EXPECT_EQ(pipe.drain(), "\r\033[K");
    line.erase();
    EXPECT_EQ(pipe.drain(), "");
    // An erase also lifts the 100 ms limit: this show draws straight away.
    line.show("training", 3, 4);
    EXPECT_EQ(pipe.drain(), "\rtraining: pass 3 of 4\033[K");
  }
  // The destructor erases a line that is still drawn.
  EXPECT_EQ(pipe.drain(), "\r\033[K");
}

TEST(ProgressLine, SilentWhenDisabledOrBeforeTheDelay) {
  Pipe pipe;
  {
    ProgressLine off(pipe.fd(), false, std::chrono::seconds(0));
    off.show("reading", 1, 2);
    auto callback = off.callback();
    callback("training", 1, 2);
    // The hour never passes here, so nothing is drawn and the destructor has nothing to erase.
    ProgressLine early(pipe.fd(), true, std::chrono::hours(1));
    early.show("reading", 1, 2);
  }
  EXPECT_EQ(pipe.drain(), "");
}

}  // namespace
