// The program's log (log4cpp's root category): null until the program directory's log is set up
// (initLog4cpp, with the settings), so that code run before that, or by a test without a log,
// checks it first.
#pragma once

namespace log4cpp { class Category; }

extern log4cpp::Category* logger;
