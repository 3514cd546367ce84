// Registers N test cases (argument, default 100000) with one passing integer check each and runs
// them on GoogleTest.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

int value = 1;

class TrivialCase : public testing::Test {
 public:
  void TestBody() override { EXPECT_EQ(value, 1); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  for (long i = 0; i < count; ++i)
    testing::RegisterTest("Bench", ("case_" + std::to_string(i)).c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test* { return new TrivialCase; });
  return RUN_ALL_TESTS();
}
