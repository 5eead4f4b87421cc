// The temporary files beside an output that is being written go with the
// process when a signal ends it (any that ends a process by default, but for
// the faults of the process itself), once the program has asked for that;
// the process still ends by the signal, an ignored signal stays ignored, and
// the library alone installs no handler.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "output_file.h"
#include "temporary_cleanup.h"
#include "test_support.h"

// While set, every allocation through the non-throwing operator new fails,
// as the record of temporaries makes its entries that way.
std::atomic<bool> refuse_nothrow_new{false};

void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  if (refuse_nothrow_new) return nullptr;
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

namespace {

using tallow_test::entries;
using tallow_test::read_file;
using tallow_test::TempDir;
using tallow_test::write_file;

bool hidden(const std::string &name) { return !name.empty() && name[0] == '.'; }

struct Ending {
  bool by_signal = false;
  int signal = 0;
  int status = -1;
};

Ending wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  Ending e;
  e.by_signal = WIFSIGNALED(status);
  if (e.by_signal) e.signal = WTERMSIG(status);
  if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
  return e;
}

// No core file from the signals whose default action dumps one.
void without_core_dumps() {
  const struct rlimit none { 0, 0 };
  setrlimit(RLIMIT_CORE, &none);
}

struct SignalCase {
  std::string name;
  int signal;
  bool cleanup_installed;  // the program asked for the cleanup
};

std::vector<SignalCase> signal_cases() {
  return {
      {"Interrupt", SIGINT, true},
      {"Terminate", SIGTERM, true},
      {"HangUp", SIGHUP, true},
      {"Quit", SIGQUIT, true},  // dumps core by default
      {"Alarm", SIGALRM, true},
      {"User1", SIGUSR1, true},
      {"User2", SIGUSR2, true},
      {"CpuLimit", SIGXCPU, true},  // dumps core by default
      {"VirtualAlarm", SIGVTALRM, true},
      {"Profiling", SIGPROF, true},
      {"InputOutput", SIGIO, true},
      {"PowerFailure", SIGPWR, true},
      {"FirstRealTime", SIGRTMIN, true},
      {"LastRealTime", SIGRTMAX, true},
      {"TerminateWithoutCleanup", SIGTERM, false},
      {"User1WithoutCleanup", SIGUSR1, false},
  };
}

// A child writes "model" (over an old one) and "other" (new) at once, after
// "first" is written and in place, and waits there until the signal comes.
TEST(TemporaryCleanup, SignalDuringAWrite) {
  for (const SignalCase &c : signal_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("model"), "the good model\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      signal(c.signal, SIG_DFL);
      without_core_dumps();
      if (c.cleanup_installed) tallow::remove_temporaries_on_signals();
      tallow::OutputFile first, model, other;
      if (!first.open(dir.file("first").c_str())) _exit(2);
      first.put("first\n");
      if (!first.close()) _exit(2);
      if (!model.open(dir.file("model").c_str()) || !other.open(dir.file("other").c_str()))
        _exit(2);
      model.put("partial");
      other.put("partial");
      if (write(ready[1], "r", 1) != 1) _exit(2);
      for (;;) pause();
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    const std::vector<std::string> midway = entries(dir.path());
    EXPECT_EQ(std::count_if(midway.begin(), midway.end(), hidden), 2);
    kill(pid, c.signal);
    const Ending e = wait_for(pid);

    std::vector<std::string> names = entries(dir.path());
    const auto temporaries = std::count_if(names.begin(), names.end(), hidden);
    names.erase(std::remove_if(names.begin(), names.end(), hidden), names.end());
    EXPECT_TRUE(e.by_signal);
    EXPECT_EQ(e.signal, c.signal);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "model"}));
    EXPECT_EQ(read_file(dir.file("first")), "first\n");
    EXPECT_EQ(read_file(dir.file("model")), "the good model\n");
    // Without the cleanup a signal leaves both temporaries behind.
    EXPECT_EQ(temporaries, c.cleanup_installed ? 0 : 2);
  }
}

TEST(TemporaryCleanup, IgnoredSignalDoesNotStopTheWrite) {
  TempDir dir;
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGHUP, SIG_IGN);
    tallow::remove_temporaries_on_signals();
    tallow::OutputFile out;
    if (!out.open(dir.file("model").c_str())) _exit(2);
    out.put("written\n");
    raise(SIGHUP);
    _exit(out.close() ? 0 : 2);
  }
  const Ending e = wait_for(pid);
  EXPECT_FALSE(e.by_signal) << e.signal;
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(read_file(dir.file("model")), "written\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"model"});
}

int open_descriptors() { return static_cast<int>(entries("/proc/self/fd").size()); }

// A temporary that is made but cannot be recorded, for want of memory, is
// closed and removed before the failure goes up: nothing would remove it
// later, at exit or on a signal.
TEST(TemporaryCleanup, TemporaryThatCannotBeRecordedIsRemoved) {
  TempDir dir;
  const int descriptors = open_descriptors();
  // Outputs are opened until the record has no free entry left and needs
  // a new one, which then cannot be had.
  std::vector<std::unique_ptr<tallow::OutputFile>> open;
  bool refused = false;
  refuse_nothrow_new = true;
  for (int i = 0; i < 1000 && !refused; ++i) {
    auto out = std::make_unique<tallow::OutputFile>();
    try {
      if (!out->open(dir.file("out" + std::to_string(i)).c_str())) break;
    } catch (const std::bad_alloc &) {
      refused = true;
      // Only the temporaries of the outputs that are still open are there,
      // before the failed one is even destroyed.
      EXPECT_EQ(entries(dir.path()).size(), open.size());
      EXPECT_EQ(open_descriptors(), descriptors + static_cast<int>(open.size()));
    }
    open.push_back(std::move(out));
  }
  refuse_nothrow_new = false;
  EXPECT_TRUE(refused);
  open.clear();
  EXPECT_TRUE(entries(dir.path()).empty());
  EXPECT_EQ(open_descriptors(), descriptors);
}

// The trainer itself, sent a signal as soon as its temporary model file
// appears; the model is large enough that writing it takes a while, and the
// attempt is repeated in the rare case that the signal still came too late.
TEST(TemporaryCleanup, TrainerEndedBySignalWhileWritingItsModel) {
  TempDir dir;
  {
    std::string example = "+1";
    for (int i = 1; i <= 1000000; ++i) {
      example += ' ';
      example += std::to_string(i);
      example += ":1";
    }
    write_file(dir.file("train.dat"), example + "\n");
  }
  mkdir(dir.file("out").c_str(), 0755);
  const std::string model = dir.file("out/rule.mod");
  const std::string program = tallow_test::program_path("tallow_fit");
  const std::string examples = dir.file("train.dat");
  for (int sig : {SIGTERM, SIGUSR1, SIGXCPU}) {
    SCOPED_TRACE(strsignal(sig));
    bool interrupted = false;
    for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
      write_file(model, "the good model\n");
      const int watch = inotify_init1(IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(inotify_add_watch(watch, dir.file("out").c_str(), IN_CREATE), 0);
      const pid_t pid = fork();
      if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        signal(sig, SIG_DFL);
        without_core_dumps();
        execl(program.c_str(), program.c_str(), examples.c_str(), model.c_str(), "1", nullptr);
        _exit(127);
      }
      // The first file made in the directory is the temporary.
      alignas(inotify_event) char events[4096];
      const ssize_t n = read(watch, events, sizeof events);
      kill(pid, sig);
      close(watch);
      ASSERT_GT(n, 0);
      const auto *event = reinterpret_cast<const inotify_event *>(events);
      EXPECT_TRUE(hidden(event->name)) << event->name;
      const Ending e = wait_for(pid);
      if (!e.by_signal) {
        EXPECT_EQ(e.status, 0);  // finished before the signal came
        continue;
      }
      interrupted = true;
      EXPECT_EQ(e.signal, sig);
      EXPECT_EQ(read_file(model), "the good model\n");
      EXPECT_EQ(entries(dir.file("out")), std::vector<std::string>{"rule.mod"});
    }
    EXPECT_TRUE(interrupted) << "the trainer finished before the signal every time";
  }
}

}  // namespace
