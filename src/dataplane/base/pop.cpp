/*
 * Defines the process-wide connection record; each field starts at its member default.
 */
#include "dataplane/base/pop.h"

Pop pop;
