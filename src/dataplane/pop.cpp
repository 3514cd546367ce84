/*
 * Defines the process-wide pop object; this unit holds nothing else.
 */
#include "dataplane/pop.h"

Pop pop;
