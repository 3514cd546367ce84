#include "control/tolvar_interface.h"

Pop pop;
