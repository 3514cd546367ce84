// The start-up of the primary instance: program directory, log, settings and the engine.
#pragma once

#include <QString>

// Returns false (after telling the user why on standard error) when the engine cannot start.
bool startEngine(const QString& programDir);
