/*
 * Finds the tightest memory limit the system reports, and fits a number of threads into a given
 * limit. memory_ceiling() starts at UINT64_MAX and hands one running value from source to source.
 * Each can only lower it, so their order doesn't matter and a source that can't be read changes
 * nothing. threads_within() reads no limits itself: it works on the ceiling its caller passes.
 */
#include "memory_ceiling.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tallow {
namespace {

void lower_to(uint64_t &ceiling, uint64_t limit) { ceiling = std::min(ceiling, limit); }

void lower_to_rlimit(uint64_t &ceiling, int resource) {
  struct rlimit l;
  if (getrlimit(resource, &l) == 0 && l.rlim_cur != RLIM_INFINITY) {
    lower_to(ceiling, static_cast<uint64_t>(l.rlim_cur));
  }
}

// The first line of a small file, without its line end; empty when unreadable.
std::string first_line(const std::string &path) {
  std::string line;
  if (FILE *f = std::fopen(path.c_str(), "re")) {
    char buffer[128];
    if (std::fgets(buffer, sizeof buffer, f)) line = buffer;
    std::fclose(f);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// A limit file holds a decimal number of bytes, or "max" for none.
void lower_to_file(uint64_t &ceiling, const std::string &path) {
  const std::string text = first_line(path);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return;
  // strtoull gives its largest value on overflow, so a number too long for 64 bits leaves the
  // ceiling as it is.
  lower_to(ceiling, std::strtoull(text.c_str(), nullptr, 10));
}

// The group's own limit and those of the groups above it: the tightest counts.
void lower_to_groups(uint64_t &ceiling, const std::string &root, std::string group,
                     const char *file) {
  // For group "/a/b" this reads the file under /a/b, then under /a, then in root itself, where
  // group is empty and the loop ends.
  for (;;) {
    lower_to_file(ceiling, root + group + "/" + file);
    const std::size_t slash = group.rfind('/');
    if (group.empty() || slash == std::string::npos) return;
    group.erase(slash);
  }
}

void lower_to_control_groups(uint64_t &ceiling) {
  FILE *f = std::fopen("/proc/self/cgroup", "re");
  if (!f) return;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, f)) {
    std::string line = buffer;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // hierarchy-id:controllers:path
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string group = line.substr(second + 1);
    if (group == "/") group.clear();
    // An entry such as "0::/a" belongs to the unified hierarchy, looked for at both mount points
    // below; a path that doesn't exist is passed over.
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      lower_to_groups(ceiling, "/sys/fs/cgroup", group, "memory.max");
      lower_to_groups(ceiling, "/sys/fs/cgroup/unified", group, "memory.max");
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      lower_to_groups(ceiling, "/sys/fs/cgroup/memory", group, "memory.limit_in_bytes");
    }
  }
  std::fclose(f);
}

}  // namespace

uint64_t memory_ceiling() {
  uint64_t ceiling = UINT64_MAX;
  lower_to_rlimit(ceiling, RLIMIT_AS);
  lower_to_rlimit(ceiling, RLIMIT_DATA);
  lower_to_control_groups(ceiling);
  struct sysinfo info;
  if (sysinfo(&info) == 0 && info.totalram > 0) {
    const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    lower_to(ceiling, (static_cast<uint64_t>(info.totalram) + info.totalswap) * unit);
  }
  return ceiling;
}

unsigned threads_within(uint64_t ceiling, unsigned threads, uint64_t per_thread, uint64_t fixed) {
  const uint64_t room = ceiling / 2;
  if (threads <= 1 || per_thread == 0) return threads < 1 ? 1 : threads;
  // With a ceiling of 8 GiB, 1 GiB fixed, 1 GiB a thread and 8 threads, room is 4 GiB and 3
  // threads fit. Where fixed takes up all the room, fit is 0 and the clamp still gives 1.
  const uint64_t fit = room > fixed ? (room - fixed) / per_thread : 0;
  return static_cast<unsigned>(std::clamp<uint64_t>(fit, 1, threads));
}

}  // namespace tallow
