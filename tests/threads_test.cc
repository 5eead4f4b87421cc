// The one thread setting: a program's own count, then TALLOW_THREADS, then
// the CPUs of the affinity mask (never the machine's CPU count).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "threads.h"

namespace {

// TALLOW_THREADS as given for the length of a test (unset for nullopt), and
// no override; both as they were afterwards.
class Environment {
 public:
  explicit Environment(std::optional<std::string> value) {
    if (const char *old = std::getenv("TALLOW_THREADS")) old_ = old;
    if (value) {
      setenv("TALLOW_THREADS", value->c_str(), 1);
    } else {
      unsetenv("TALLOW_THREADS");
    }
    tallow::set_default_threads(0);
  }
  ~Environment() {
    if (old_) {
      setenv("TALLOW_THREADS", old_->c_str(), 1);
    } else {
      unsetenv("TALLOW_THREADS");
    }
    tallow::set_default_threads(0);
  }

 private:
  std::optional<std::string> old_;
};

// default_threads() in a child whose affinity mask holds only the first
// `cpus` CPUs of this process's mask; -1 when the mask can't be set.
int threads_with_cpus(int cpus) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return -1;
  cpu_set_t fewer;
  CPU_ZERO(&fewer);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < cpus; ++c) {
    if (CPU_ISSET(c, &mine)) {
      CPU_SET(c, &fewer);
      ++taken;
    }
  }
  if (taken < cpus) return -1;
  const pid_t child = fork();
  if (child == 0) {
    if (sched_setaffinity(0, sizeof fewer, &fewer) != 0) _exit(255);
    _exit(static_cast<int>(tallow::default_threads()));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

TEST(Threads, TheAffinityMaskCounts) {
  Environment unset(std::nullopt);
  EXPECT_EQ(threads_with_cpus(1), 1);
  if (tallow::affinity_cpus() >= 3) {
    EXPECT_EQ(threads_with_cpus(3), 3);
  }
  // This process's own mask, whatever the machine has beyond it.
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(tallow::affinity_cpus(), static_cast<unsigned>(CPU_COUNT(&mine)));
  EXPECT_EQ(tallow::default_threads(), tallow::affinity_cpus());
}

TEST(Threads, AProgramRunUnderOneCpu) {
  // The same, seen from outside: a child started under taskset.
  Environment unset(std::nullopt);
  if (std::system("taskset -c 0 true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no taskset";
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  // This test program, running only the test below: that it ran, and passed.
  const tallow_test::RunResult r = tallow_test::run_shell(
      "taskset -c 0 " + tallow_test::shell_quoted(self) + " --gtest_filter=Threads.FollowsTheMask");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

// Run by AProgramRunUnderOneCpu under taskset -c 0, where it fails unless
// the count is 1.
TEST(Threads, FollowsTheMask) {
  Environment unset(std::nullopt);
  EXPECT_EQ(tallow::default_threads(), tallow::affinity_cpus());
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) == 1) {
    EXPECT_EQ(tallow::default_threads(), 1u);
  }
}

TEST(Threads, TheEnvironmentCounts) {
  struct Case {
    const char *value;
    unsigned threads;  // 0: not a count, so the affinity mask decides
  };
  const std::vector<Case> cases = {
      {"3", 3},       {"1", 1},   {"8", 8},    {"007", 7},
      {"1024", 1024}, {"0", 0},   {"", 0},     {"-2", 0},
      {"+3", 0},      {" 3", 0},  {"3 ", 0},   {"3x", 0},
      {"abc", 0},     {"2.5", 0}, {"1025", 0}, {"99999999999999999999", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("TALLOW_THREADS='") + c.value + "'");
    Environment set(std::string(c.value));
    EXPECT_EQ(tallow::default_threads(), c.threads != 0 ? c.threads : tallow::affinity_cpus());
    EXPECT_EQ(tallow::thread_count(0), tallow::default_threads());
  }
  Environment set(std::string("3"));
  EXPECT_EQ(threads_with_cpus(1), 3) << "the environment goes before the mask";
}

TEST(Threads, AProgramsOwnCountGoesFirst) {
  Environment set(std::string("3"));
  tallow::set_default_threads(5);
  EXPECT_EQ(tallow::default_threads(), 5u);
  EXPECT_EQ(tallow::thread_count(0), 5u);
  EXPECT_EQ(tallow::thread_count(2), 2u) << "a count asked for is that count";
  tallow::set_default_threads(0);
  EXPECT_EQ(tallow::default_threads(), 3u);
  tallow::set_default_threads(100000);
  EXPECT_EQ(tallow::default_threads(), tallow::kMaxThreads);
  EXPECT_EQ(tallow::thread_count(100000), tallow::kMaxThreads);
}

}  // namespace
