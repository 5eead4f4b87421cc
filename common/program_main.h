// What every program's main does around its work: the temporary files of
// its outputs are removed when a signal ends it
// (remove_unfinished_files_on_signals in tallow.hpp); a
// write to a closed pipe or beyond the file size limit (ulimit -f) fails
// and is reported as any failed write, SIGPIPE and SIGXFSZ being ignored;
// and running out of memory anywhere ends it as the C interface's allocator
// does ("Out of memory!" through perror, status 1).
#pragma once

namespace tallow {

int program_main(int (*run)(int argc, char **argv), int argc, char **argv);

}  // namespace tallow
