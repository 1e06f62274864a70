#include "pkg/stacktrace/symbolizer.h"

#include <gtest/gtest.h>

#include <boost/stacktrace/stacktrace.hpp>

#include <cstdint>
#include <vector>

namespace catalogue::stacktrace {
namespace {

// Not inlined, so it is a frame of its own in the stack it captures.
[[gnu::noinline]] boost::stacktrace::stacktrace CaptureInKnownFunction() {
  boost::stacktrace::stacktrace stack;
  // Keeps the call above from being the function's last act.
  asm volatile("" ::: "memory");
  return stack;
}

const void* AddressInKnownFunction() { return CaptureInKnownFunction()[0].address(); }

TEST(SymbolizerTest, ResolvesAFunctionOfThisBinaryToItsNameAndSourceFile) {
  Symbolizer symbolizer(16);
  Frame frame = symbolizer.Resolve(AddressInKnownFunction());
  EXPECT_NE(frame.function.find("CaptureInKnownFunction"), std::string::npos) << frame.function;
  EXPECT_TRUE(frame.file.ends_with("pkg/stacktrace/symbolizer_test.cc")) << frame.file;
  EXPECT_GT(frame.line, 0u);
  EXPECT_EQ(DisplayName(frame), frame.function);
}

// Every frame of a real stack (this binary's, GoogleTest's, the C and C++
// runtimes'), a null address and one no object holds: the same text as
// Boost.Stacktrace's own lookups, which the failure report used before.
TEST(SymbolizerTest, AgreesWithBoostStacktraceOnEveryFrame) {
  std::vector<boost::stacktrace::frame> frames;
  for (const boost::stacktrace::frame& f : CaptureInKnownFunction()) frames.push_back(f);
  frames.emplace_back(static_cast<const void*>(nullptr));
  frames.emplace_back(reinterpret_cast<const void*>(std::uintptr_t{0x10}));
  std::vector<const void*> addresses;
  for (const boost::stacktrace::frame& f : frames) addresses.push_back(f.address());
  Symbolizer symbolizer(64);
  const std::vector<Frame> got = symbolizer.Resolve(addresses);
  ASSERT_EQ(got.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const boost::stacktrace::frame& want = frames[i];
    SCOPED_TRACE(boost::stacktrace::to_string(want));
    EXPECT_EQ(got[i].address, want.address());
    EXPECT_EQ(got[i].function, want.name());
    EXPECT_EQ(got[i].file, want.source_file());
    EXPECT_EQ(got[i].line, want.source_line());
    if (want.name().empty()) {
      EXPECT_EQ(DisplayName(got[i]), boost::stacktrace::to_string(want));
    }
    EXPECT_EQ(symbolizer.Resolve(want.address()), got[i]);
  }
}

TEST(SymbolizerTest, AnAddressNoObjectHoldsShowsAsHexOnly) {
  Symbolizer symbolizer(4);
  Frame frame = symbolizer.Resolve(reinterpret_cast<const void*>(std::uintptr_t{0xABC}));
  EXPECT_EQ(frame.function, "");
  EXPECT_EQ(frame.object, "");
  EXPECT_EQ(DisplayName(frame), "0x0000000000000ABC");
  EXPECT_EQ(DisplayName(symbolizer.Resolve(nullptr)), "");
}

TEST(SymbolizerCacheTest, ARepeatedLookupComesFromTheCache) {
  Symbolizer symbolizer(4);
  const void* address = AddressInKnownFunction();
  Frame first = symbolizer.Resolve(address);
  EXPECT_EQ(symbolizer.Resolve(address), first);
  EXPECT_EQ(symbolizer.Resolve(std::vector<const void*>{address, address}),
            (std::vector<Frame>{first, first}));
  EXPECT_EQ(symbolizer.Misses(), 1u);
  EXPECT_EQ(symbolizer.CachedFrames(), 1u);
}

// Distinct addresses: the first bytes of the known function's code.
std::vector<const void*> addresses(std::size_t n) {
  const auto* base = static_cast<const char*>(AddressInKnownFunction());
  std::vector<const void*> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(base + i);
  return out;
}

TEST(SymbolizerCacheTest, StaysWithinItsCapacityKeepingTheFramesInUse) {
  Symbolizer symbolizer(3);
  std::vector<const void*> at = addresses(5);
  symbolizer.Resolve(std::span(at).first(3));
  symbolizer.Resolve(at[0]);  // a is in use, b and c are not
  struct Step {
    const void* address;
    std::size_t want_misses;  // after the lookup
  };
  const Step steps[] = {
      {at[3], 4},              // d takes b's place; the sweep clears a's mark on the way
      {at[0], 4},              // a is used again
      {at[1], 5},              // b is read again and takes c's place
      {at[0], 5}, {at[2], 6},  // c takes d's place, never used; a's mark is cleared again
      {at[3], 7},              // d takes b's place
      {at[4], 8},              // e takes a's place: not used since the sweep passed
      {at[0], 9},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<const char*>(step.address) - static_cast<const char*>(at[0]));
    symbolizer.Resolve(step.address);
    EXPECT_EQ(symbolizer.Misses(), step.want_misses);
    EXPECT_EQ(symbolizer.CachedFrames(), 3u);
  }
  for (const void* address : addresses(40)) symbolizer.Resolve(address);
  EXPECT_EQ(symbolizer.CachedFrames(), 3u);
}

TEST(SymbolizerDeathTest, ACacheOfNoFramesIsAProgrammingError) {
  EXPECT_DEATH(Symbolizer(0), "at least one frame");
}

}  // namespace
}  // namespace catalogue::stacktrace
