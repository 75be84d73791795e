#include "framework/base/runtime.h"

#include <gtest/gtest.h>

namespace orvex::runtime {
namespace {

TEST(Runtime, ParsesCgroupFiles) {
  struct Case { const char* text; std::optional<double> want; };
  for (const Case& c : {Case{"max 100000\n", std::nullopt}, Case{"150000 100000\n", 1.5},
                        Case{"", std::nullopt}, Case{"abc 100000", std::nullopt},
                        Case{"100000 0", std::nullopt}}) {
    EXPECT_EQ(ParseCpuMax(c.text), c.want) << c.text;
  }
  EXPECT_EQ(ParseMemoryMax("max\n"), std::nullopt);
  EXPECT_EQ(ParseMemoryMax("1073741824\n"), 1073741824u);
  EXPECT_EQ(ParseMemoryMax("12x"), std::nullopt);
}

TEST(Runtime, LimitsArePositive) {
  EXPECT_GE(ProcessorCount(), 1u);
  EXPECT_GT(MemoryLimit(), 0u);
  EXPECT_NE(ProcessorReport().find("maxprocs: "), std::string::npos);
}

}  // namespace
}  // namespace orvex::runtime
