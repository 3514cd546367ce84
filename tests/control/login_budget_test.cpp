// Each bound of a login against the waits it stands for: the engine's bounds on ending a
// connection and on the tunnel start, the access worker's bound of each exchange, and the whole
// login that the window's connect watch waits for.
#include <gtest/gtest.h>

#include "access/sdp_mtls_worker.h"
#include "control/login_budget.h"
#include "support/login_waits.h"

namespace {

TEST(LoginBudget, EachBoundCoversTheWaitsItStandsFor) {
  const struct {
    const char* bound;
    int ms;
    int waits;
  } cases[] = {
      {"previous connection's end", login_budget::previousLoopMs(), login_waits::previousLoopMs()},
      {"tunnel start", login_budget::tunnelSetUpMs(), login_waits::tunnelSetUpMs()},
      {"tunnel start cut short", login_budget::stoppedSetUpMs(), login_waits::stoppedSetUpMs()},
      {"whole login", login_budget::loginBudgetMs(), login_waits::loginMs()},
  };
  for (const auto& c : cases) EXPECT_GE(c.ms, c.waits) << c.bound;
}

TEST(LoginBudget, EachExchangeBoundCoversItsKnocksAndAttempts) {
  for (const AuthType kind : {AUTH, REAUTH, NEGOTIATE, SMSAUTH, SMS, AUTH2, ACL_UPDATE})
    for (const bool afterInit : {false, true})
      EXPECT_GE(exchangeBoundMs(kind, afterInit), login_waits::exchangeMs(kind, afterInit))
          << static_cast<int>(kind) << (afterInit ? " after init" : "");
}

}  // namespace
