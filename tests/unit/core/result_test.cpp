/*
 * Checks that a Result holds either a value or error text, and that take_err moves the error into
 * a failed Status.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

namespace marlune {

TEST(Result, CarriesValueOrErrorText) {
  Result<int> ok = 5;
  Result<int> bad = err("读取失败");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "读取失败");
  Status s = std::move(bad).take_err();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "读取失败");
}

}  // namespace marlune
