// The temporary files that are written beside their place and not yet in
// it, kept in a record that a signal handler may read, so that they can be
// removed when the process ends before they are renamed: at exit() always,
// and on the signals that end a process by default once a program asks for
// it. The library never installs a signal handler by itself (it runs inside
// servers and interpreters that own their signals); the programs call
// remove_temporaries_on_signals() first thing in main.
#pragma once

#include <signal.h>

#include <string>

namespace tallow {

struct LiveTemporary;

// Records path as a temporary file that exists now; hand the result to
// forget_temporary() once the file is renamed or removed.
LiveTemporary *remember_temporary(const std::string &path);
void forget_temporary(LiveTemporary *temporary);

// Removes every recorded temporary file. Async-signal-safe.
void remove_temporaries();

// Installs a handler for every signal that ends the process by default and
// is not a fault of the process itself (SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
// SIGSTKFLT and the real-time signals), each one that is not ignored: it
// removes the temporaries and then ends the process by the same signal, as
// its default action would (with a core dump where that dumps one). SIGPIPE
// and SIGXFSZ are not among them: a program ignores those, so that a write
// to a closed pipe or beyond the file size limit fails and is reported.
void remove_temporaries_on_signals();

// Holds those signals back in the calling thread while it lives, so that a
// temporary file is never made without being recorded.
class CleanupSignalsHeld {
 public:
  CleanupSignalsHeld();
  ~CleanupSignalsHeld();
  CleanupSignalsHeld(const CleanupSignalsHeld &) = delete;
  CleanupSignalsHeld &operator=(const CleanupSignalsHeld &) = delete;

 private:
  sigset_t before_;
};

}  // namespace tallow
