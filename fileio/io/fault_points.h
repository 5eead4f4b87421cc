// Where tests make a reader fail as if memory ran out at that step. Each
// point is passed once per piece of input (a megabyte and more), never per
// line, so an unset hook costs one load per piece.
#pragma once

#include <atomic>

namespace tallow {

enum class FaultPoint {
  hand_on,  // a parsed piece is about to be handed on (joined) in file order
};

using FaultHook = void (*)(FaultPoint);

// Null in use; a test sets it before a read and clears it after. The hook
// may throw (std::bad_alloc to stand for an allocation that failed there).
inline std::atomic<FaultHook> fault_hook{nullptr};

inline void pass_fault_point(FaultPoint point) {
  if (FaultHook hook = fault_hook.load(std::memory_order_relaxed)) hook(point);
}

}  // namespace tallow
