// The waits of a login, added up one by one from the values the engine waits with: what each of
// the login's bounds (control/login_budget.h) has to cover. Kept apart from the bounds' own sums,
// so that a bound that leaves a wait out (or a wait that grows past its bound) is seen.
#pragma once

#include <cstdint>

namespace login_waits {

// Ending the previous connection: the channel's receive, send and channel-read workers, the
// channel's reader, the TUN reader, then the TUN device's release.
int previousLoopMs();
// The tunnel start: the previous channel's reader, then every handshake try.
int tunnelSetUpMs();
// A tunnel start cut short: its close releases the TUN device.
int stoppedSetUpMs();
// One exchange of the access worker of `kind` (an AuthType): its knock (after init: knock, bundle
// download, knock), then every attempt of its request at the longest attempt time-out.
int exchangeMs(uint8_t kind, bool afterInit);
// The access-point selection: two HTTP DNS lookups (the customer's domain, then the default one),
// each asking every service address and then up to the load balancers it may ask; the first
// authentication; the exception report with its retry.
int selectionMs();
// A whole login on its longest path: a reconnect's end of the previous connection, the selection,
// the second factor's grant, the refresh-token grant, the connecting request, the tunnel start.
int loginMs();

}  // namespace login_waits
