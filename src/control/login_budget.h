// How long a whole login may take, from the connect message to the connected page or a failure, on
// its longest path (a reconnect included). Each part is the bound of one step, taken from what the
// step waits for; the waits' own values live where they are used and are only added up here. The
// window's connect watch reads the sum, so that the watch never gives up before the engine has.
// Only the sums are declared here: the steps' values come with the engine's headers, which the
// window does not need.
#pragma once

namespace login_budget {

// Ending the previous connection, as a reconnect does first.
int previousLoopMs();
// The tunnel start (1004): the previous channel's stop, then the channel's handshakes.
int tunnelSetUpMs();
// After a stop during the tunnel start, how long the start waits for the cut-short set-up to end.
int stoppedSetUpMs();
// The whole login on its longest path.
int loginBudgetMs();

}  // namespace login_budget
