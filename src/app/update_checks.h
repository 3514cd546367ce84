// The window's schedule of version checks: one at start, then one per tick of a one-minute timer
// while no update is known, at most eight in all.
#pragma once

namespace update_checks {

inline constexpr int kIntervalMs = 60000;

// One tick of the update timer: starts a check unless an update is known, counts the tick in
// updateCheckTimes and returns true when the timer should stop for good.
bool tick(int& updateCheckTimes);

}  // namespace update_checks
