#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/signal_manager.h"

// The program's last step ends the signal watcher: stopWatching returns (the thread is joined) and a
// signal after it ends the process the default way, not through the watcher's exit with 0.
TEST(SignalWatcherDeathTest, StopEndsTheWatcherAndLeavesSignalsTheirDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CLinuxSignalManager manager;
        CLinuxSignalManager::setBeforeExit(nullptr);
        CLinuxSignalManager::stopWatching();
        CLinuxSignalManager::stopWatching();  // a second call finds nothing to end
        ::raise(SIGTERM);
        std::_Exit(3);
      },
      testing::KilledBySignal(SIGTERM), "");
}

// Before the stop, a signal still reaches the watcher, which ends the process with 0.
TEST(SignalWatcherDeathTest, WhileWatchingASignalEndsTheProcessWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CLinuxSignalManager manager;
        CLinuxSignalManager::setBeforeExit(nullptr);
        ::raise(SIGTERM);
        for (;;) ::pause();
      },
      testing::ExitedWithCode(0), "");
}
