#include "program_main.h"

#include <new>

#include "error_report.h"
#include "temporary_cleanup.h"

namespace tallow {

int program_main(int (*run)(int argc, char **argv), int argc, char **argv) {
  remove_temporaries_on_signals();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    die_out_of_memory();
  }
}

}  // namespace tallow
