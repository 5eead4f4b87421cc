#include "kept_records.h"

#include <mutex>
#include <vector>

namespace tallow {
namespace {

std::mutex g_mutex;
// Never destroyed: the records may be used until the very end.
std::vector<std::shared_ptr<void>> *g_kept = new std::vector<std::shared_ptr<void>>();

}  // namespace

void keep_until_exit(std::shared_ptr<void> owner) {
  std::lock_guard lock(g_mutex);
  g_kept->push_back(std::move(owner));
}

}  // namespace tallow
