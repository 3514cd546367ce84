// Points of a connection's start and close where a test may hold a thread, so that an interleaving
// that is otherwise rare happens on every run. Each is passed at most once per connection, never
// on the per-packet path; with no hook set (always, outside tests) a passing costs one load.
#pragma once

enum class HoldPoint {
  TunReaderStarting,     // a TUN reader's pool item, before its first read
  TunReaderLeft,         // a TUN reader's pool item, once a close can see that it has ended
  CloseLeavingToReader,  // a close whose wait for the TUN reader ran out, before it leaves it the device and record
};

using HoldHook = void (*)(HoldPoint);
// Null: none.
void set_hold_hook(HoldHook hook);
void hold_point(HoldPoint point);
