// The controller interface: the connection record it fills and the controller calls over Qt
// network.
#pragma once

#include "control/restful_client.h"
#include "dataplane/base/pop.h"

// Controller calls over Qt network (access policies, exception reports): one at a time in the
// whole process, each carried out by an agency on the calling thread.
// Creates the lock that serialises them; called once by the message queue's start-up.
void tolvarInit();
// Runs the record (its attempts included) under that lock; the outcome stays in the record.
void callTolvarIF(REST_IF& record);
