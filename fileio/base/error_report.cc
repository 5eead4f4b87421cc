#include "error_report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tallow {

void warn(const Error &error) {
  const Error::Rendering &r = error.rendering;
  std::fflush(stdout);
  if (r.with_perror) {
    errno = error.sys_errno;
    std::perror(r.perror_text.c_str());
  }
  if (!r.stderr_text.empty()) std::fputs(r.stderr_text.c_str(), stderr);
  if (!r.stdout_text.empty()) std::fwrite(r.stdout_text.data(), 1, r.stdout_text.size(), stdout);
  std::fflush(stdout);
}

void die(const Error &error) {
  warn(error);
  std::exit(1);
}

void die_out_of_memory() { die(out_of_memory_error()); }

}  // namespace tallow
