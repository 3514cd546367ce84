// How long a whole login may take, from the connect message to the connected page or a failure, on
// its longest path (a reconnect included). The engine's step bounds add up to it; the window's
// connect watch reads it, so that the watch never gives up before the engine has.
#pragma once

namespace login_budget {

// Ending the previous connection's loop before a reconnect's new login starts.
constexpr int kPreviousLoopMs = 30000;
// The tunnel start: the loop thread's set-up, channel handshake included.
constexpr int kTunnelSetUpMs = 60000;
// Access-point selection, knocks, bundle, grants and the connecting request.
constexpr int kBeforeTunnelMs = 60000;

constexpr int kLoginBudgetMs = kPreviousLoopMs + kBeforeTunnelMs + kTunnelSetUpMs;

}  // namespace login_budget
