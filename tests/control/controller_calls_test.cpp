// Controller calls over Qt Network run one at a time in the whole process.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "access/access_test_support.h"
#include "control/tolvar_access_policies.h"
#include "control/tolvar_interface.h"

namespace {

using access_test::json;

TEST(ControllerCalls, SecondCallWaitsForTheFirstToFinish) {
  edge_test::ServiceProcess service(access_test::role("controller", {"--client-cert", "none"}));
  ASSERT_TRUE(service.waitReady()) << service.output();
  // Answered by script: the calls carry no access token the controller issued.
  ASSERT_TRUE(service.command(json(R"({"cmd":"respond","path":"/client/access_policies","status":200,"body":"[]"})")));
  ASSERT_TRUE(service.command(json(R"({"cmd":"respond","path":"/client/access_policies","status":200,
                                       "body":"[]","delay":1.0,"times":1})")));
  const std::string url = "https://127.0.0.1:" + std::to_string(service.port()) + "/client/access_policies";

  TolvarAccessPoliciesIF first;
  first.setUrl(url);
  first.setRetry(0);
  size_t recordedWhenFirstReturned = 0;
  std::thread a([&] {
    callTolvarIF(first);
    recordedWhenFirstReturned = access_test::recordsOf(service, "controller").size();
  });
  // The second call starts while the first one's answer is held back.
  ASSERT_EQ(access_test::recordsOf(service, "controller", 1).size(), 1u);
  TolvarAccessPoliciesIF second;
  second.setUrl(url);
  second.setRetry(0);
  std::thread b([&] { callTolvarIF(second); });
  a.join();
  b.join();
  EXPECT_TRUE(first.isResSuccess());
  EXPECT_TRUE(second.isResSuccess());
  // Had the calls overlapped, the second request would have reached the service during the first
  // one's held answer.
  EXPECT_EQ(recordedWhenFirstReturned, 1u);
  EXPECT_EQ(access_test::recordsOf(service, "controller", 2).size(), 2u);
}

}  // namespace
