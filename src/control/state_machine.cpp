#include "control/mainmsg.h"

// The connection's state machine arrives with the connection steps; until then every message is
// dropped and the status stays as it is.
void msgproc(Message_s* /*message*/) {}
