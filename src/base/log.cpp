/*
 * Defines the shared log pointer; it stays null until the log is set up.
 */
#include "base/log.h"

log4cpp::Category* logger = nullptr;
