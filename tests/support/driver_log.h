// The engine's log in the test drivers: standard error, where the test keeps it with the program's
// output.
#pragma once

#include <iostream>

#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>

#include "base/log.h"

namespace edge_test {

inline void logToStandardError(const char* pattern = "%d{%H:%M:%S.%l} [%p] %m%n") {
  auto* appender = new log4cpp::OstreamAppender("stderr", &std::cerr);
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern(pattern);
  appender->setLayout(layout);
  log4cpp::Category& root = log4cpp::Category::getRoot();
  root.removeAllAppenders();
  root.addAppender(appender);
  root.setPriority(log4cpp::Priority::DEBUG);
  logger = &root;
}

}  // namespace edge_test
