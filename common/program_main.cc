#include "program_main.h"

#include <malloc.h>
#include <signal.h>

#include <new>

#include "fileio_messages.hpp"
#include "tallow.hpp"

namespace tallow {

int program_main(int (*run)(int argc, char **argv), int argc, char **argv) {
  // A reader that went away, or a file at the size limit, is a failed write
  // with its message and status 1, not a silent end: tallow_fit would
  // otherwise leave no model and say nothing when its report is lost.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  remove_unfinished_files_on_signals();
  // Every thread that allocates would otherwise get a heap of its own, with
  // 64 MiB of address space reserved for each that is never given back:
  // under a cap on the address space (ulimit -v), a run on many threads
  // would then lack the room for a weight list that fits on one. The
  // workers allocate by the block, never by the item, so they share the
  // one heap without waiting on it to any measurable extent.
  mallopt(M_ARENA_MAX, 1);
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    exit_out_of_memory();
  }
}

}  // namespace tallow
