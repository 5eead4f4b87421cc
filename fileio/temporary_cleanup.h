// The temporary files that are written beside their place and not yet in
// it, kept in a record that a signal handler may read, so that they can be
// removed when the process ends before they are renamed: at exit() always,
// and on SIGINT, SIGTERM and SIGHUP once a program asks for it. The library
// never installs a signal handler by itself (it runs inside servers and
// interpreters that own their signals); the programs call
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

// Installs a handler for SIGINT, SIGTERM and SIGHUP (each one that is not
// ignored) that removes the temporaries and then ends the process by the
// same signal, as its default action would.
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
