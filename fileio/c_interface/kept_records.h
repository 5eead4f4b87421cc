// The records the C interface hands out live until the process ends: their
// owners are kept here, where LeakSanitizer sees them as reachable.
#pragma once

#include <memory>

namespace tallow {

void keep_until_exit(std::shared_ptr<void> owner);

template <typename T>
T &keep_until_exit(std::unique_ptr<T> owner) {
  T &kept = *owner;
  keep_until_exit(std::shared_ptr<void>(std::move(owner)));
  return kept;
}

}  // namespace tallow
