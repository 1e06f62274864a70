/*
 * Tests that an Error is compared by identity, travels unchanged through Status, and keeps its
 * causes and code when wrapped. Equality and Is both rest on the address of the shared data, so
 * errors with equal text serve as the counterexamples. Codes are checked apart from identity, as
 * Wrap may keep or replace them.
 */
#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

namespace catalogue::errors {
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
  // Fail takes a copy, which shares its data with fixed, so the comparison below still holds.
  auto op = [&]() -> Status { return Fail(fixed); };
  Status s = op();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), fixed);
  Result<int> ok = 3;
  EXPECT_EQ(*ok, 3);
}

TEST(ErrorTest, WrappedErrorHasItsOwnMessageAndKnowsItsCauses) {
  const Error root("root");
  const Error other("other");
  const Error once = Wrap(root, "once: root");
  const Error twice = Wrap(once, "twice");
  EXPECT_EQ(once.Message(), "once: root");
  EXPECT_EQ(twice.Message(), "twice");
  EXPECT_FALSE(once == root) << "a wrapped error is a new value";
  const struct {
    const char* name;
    // Some rows bind these references to temporaries such as Error(root); brace initialization
    // keeps those alive as long as the array.
    const Error& err;
    const Error& target;
    bool is;
  } cases[] = {
      {"itself", root, root, true},
      {"a copy", Error(root), root, true},
      {"one level down", once, root, true},
      {"two levels down", twice, root, true},
      {"the middle of the chain", twice, once, true},
      {"not the other way round", root, once, false},
      {"an unrelated error", twice, other, false},
      {"the same text made apart", Wrap(Error("root"), "x"), root, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Is(c.err, c.target), c.is);
  }
}

TEST(ErrorTest, CodeIsInternalUnlessGivenAndWrapKeepsIt) {
  const Error plain("plain");
  const Error missing("missing", ErrorCode::kNotFound);
  EXPECT_EQ(plain.Code(), ErrorCode::kInternal);
  EXPECT_EQ(Wrap(missing, "outer").Code(), ErrorCode::kNotFound);
  // Each Wrap copies the code from its immediate cause, so kNotFound climbs both levels.
  EXPECT_EQ(Wrap(Wrap(missing, "middle"), "outer").Code(), ErrorCode::kNotFound);
  // The third argument replaces the code, while the link to missing stays.
  const Error reclassified = Wrap(missing, "missing", ErrorCode::kUnavailable);
  EXPECT_EQ(reclassified.Code(), ErrorCode::kUnavailable);
  EXPECT_EQ(reclassified.Message(), "missing");
  EXPECT_TRUE(Is(reclassified, missing)) << "a reclassified error still knows its cause";
}

// Each classifier answers yes for its own code only, also through Wrap.
TEST(ErrorTest, EachClassifierKnowsItsOwnCodeOnly) {
  using Classifier = bool (*)(const Error&);
  const struct {
    ErrorCode code;
    Classifier is;
  } cases[] = {
      {ErrorCode::kInternal, IsInternal},
      {ErrorCode::kNotFound, IsNotFound},
      {ErrorCode::kAlreadyExists, IsAlreadyExists},
      {ErrorCode::kUnavailable, IsUnavailable},
      {ErrorCode::kInvalidArgument, IsInvalidArgument},
      {ErrorCode::kFailedPrecondition, IsFailedPrecondition},
      {ErrorCode::kUnauthenticated, IsUnauthenticated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // Pairs each classifier with each code: 7 times 7 is 49 pairs, of which 7 must answer yes.
    for (const auto& other : cases) {
      const Error err("e", other.code);
      const bool same = other.code == c.code;
      EXPECT_EQ(c.is(err), same);
      EXPECT_EQ(c.is(Wrap(err, "wrapped")), same);
    }
  }
}

}  // namespace
}  // namespace catalogue::errors
