#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

namespace errors {
namespace {

TEST(ErrorTest, IdentityNotText) {
  const Error a("boom");
  const Error b("boom");
  const Error copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.Message(), b.Message());
}

TEST(ErrorTest, StatusCarriesTheSameValue) {
  const Error fixed("fixed");
  auto op = [&]() -> Status { return Fail(fixed); };
  Status s = op();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), fixed);
  Result<int> ok = 3;
  EXPECT_EQ(*ok, 3);
}

}  // namespace
}  // namespace errors
