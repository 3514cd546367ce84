/*
 * Keeps the test hook in an atomic, so any thread may pass a hold point while a test sets it.
 */
#include "dataplane/base/hold_points.h"

#include <atomic>

namespace {
std::atomic<HoldHook> holdHook{nullptr};
}  // namespace

void set_hold_hook(HoldHook hook) { holdHook = hook; }

void hold_point(HoldPoint point) {
  if (HoldHook hook = holdHook.load(std::memory_order_acquire)) hook(point);
}
