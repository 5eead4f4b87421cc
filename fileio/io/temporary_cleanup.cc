#include "temporary_cleanup.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "error_values.h"

namespace tallow {

// One entry of the record: a list that only grows, whose entries are reused
// once free. Their states move free -> filling -> live -> free under
// compare-and-swap, and a remover takes a live one to removed for good (the
// process is ending), so that a handler never reads a path while it is being
// written and never removes one that is being reused.
struct LiveTemporary {
  static constexpr int kFree = 0, kFilling = 1, kLive = 2, kRemoved = 3;
  std::atomic<int> state{kFilling};
  LiveTemporary *next = nullptr;  // set once, before the entry is in the list
  char path[PATH_MAX];
};

namespace {

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<LiveTemporary *>::is_always_lock_free);

std::atomic<LiveTemporary *> record{nullptr};

bool take(LiveTemporary &entry, int from, int to) {
  return entry.state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

LiveTemporary *free_entry() {
  for (LiveTemporary *e = record.load(std::memory_order_acquire); e != nullptr; e = e->next) {
    if (take(*e, LiveTemporary::kFree, LiveTemporary::kFilling)) return e;
  }
  auto *e = new (std::nothrow) LiveTemporary;  // never deleted: the record outlives every writer
  if (e == nullptr) throw std::bad_alloc();
  e->next = record.load(std::memory_order_relaxed);
  while (!record.compare_exchange_weak(e->next, e, std::memory_order_release,
                                       std::memory_order_relaxed)) {
  }
  return e;
}

extern "C" void remove_and_end(int sig) {
  const int saved = errno;
  remove_temporaries();
  // The default action ends the process once the handler returns and the
  // signal, blocked while it runs, is delivered again.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

// Every signal whose default action ends the process from outside it: sent
// by a user or another process, by a timer or a CPU limit. Left out are the
// faults of the process itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
// SIGSYS, SIGABRT), where its state is in doubt and the core dump should
// show the fault as it happened, and SIGPIPE and SIGXFSZ, which a program
// ignores so that the write fails and says why.
sigset_t cleanup_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM,
                  SIGPROF, SIGIO}) {
    sigaddset(&set, sig);
  }
#ifdef SIGPWR
  sigaddset(&set, SIGPWR);
#endif
#ifdef SIGSTKFLT
  sigaddset(&set, SIGSTKFLT);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

}  // namespace

LiveTemporary *remember_temporary(const std::string &path) {
  // A path this long could not have been created.
  if (path.size() >= PATH_MAX) return nullptr;
  static const bool at_exit = std::atexit(remove_temporaries) == 0;
  (void)at_exit;
  LiveTemporary *e = free_entry();
  std::memcpy(e->path, path.c_str(), path.size() + 1);
  e->state.store(LiveTemporary::kLive, std::memory_order_release);
  return e;
}

void forget_temporary(LiveTemporary *temporary) {
  // Fails only when a remover has it: the process is ending then.
  if (temporary != nullptr) take(*temporary, LiveTemporary::kLive, LiveTemporary::kFree);
}

void remove_temporaries() {
  for (LiveTemporary *e = record.load(std::memory_order_acquire); e != nullptr; e = e->next) {
    if (take(*e, LiveTemporary::kLive, LiveTemporary::kRemoved)) ::unlink(e->path);
  }
}

void remove_temporaries_on_signals() {
  const sigset_t all = cleanup_signals();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&all, sig) != 1) continue;
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    // An ignored signal (nohup, a background job) stays ignored.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_and_end;
    action.sa_mask = all;
    ::sigaction(sig, &action, nullptr);
  }
}

CleanupSignalsHeld::CleanupSignalsHeld() {
  const sigset_t held = cleanup_signals();
  ::pthread_sigmask(SIG_BLOCK, &held, &before_);
}

CleanupSignalsHeld::~CleanupSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace tallow
