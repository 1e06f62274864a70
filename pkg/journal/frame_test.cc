/*
 * Checks that frames built by AppendFrame parse back unchanged, and that ParseFrame tells cut,
 * damaged and zeroed input apart by its outcome. The tests share nothing: each builds its bytes in
 * memory and compares what the parser says about them.
 */
#include "pkg/journal/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace catalogue::journal {
namespace {

TEST(FrameTest, FramesParseBackToTheirKindAndPayload) {
  const struct {
    FrameKind kind;
    std::string payload;
  } cases[] = {
      {FrameKind::kLast, ""},
      {FrameKind::kLast, "a"},
      {FrameKind::kMore, std::string(1000, 'x')},
      {FrameKind::kEnd, EndPayload(123456789012ull)},
      {FrameKind::kLast, std::string("\0\1\2\xff", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.size());
    // The prefix shows that AppendFrame adds to out and does not replace it; the substr(6) below
    // skips it.
    std::string bytes = "prefix";
    AppendFrame(bytes, c.kind, c.payload);
    const std::string_view frame_bytes = std::string_view(bytes).substr(6);
    ASSERT_EQ(frame_bytes.size(), kFrameHeaderSize + c.payload.size());
    Frame frame;
    ASSERT_EQ(ParseFrame(frame_bytes, frame), ParseOutcome::kOk);
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.payload, c.payload);
    EXPECT_EQ(frame.size, frame_bytes.size());
    EXPECT_TRUE(HeaderLooksValid(frame_bytes));
  }
}

TEST(FrameTest, EveryCutFrameIsShort) {
  std::string bytes;
  AppendFrame(bytes, FrameKind::kLast, "lettuce");
  // The frame is 12 + 7 = 19 bytes, so lengths 0 to 11 lack header bytes and 12 to 18 lack payload
  // bytes.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    Frame frame;
    EXPECT_EQ(ParseFrame(std::string_view(bytes).substr(0, n), frame),
              n < kFrameHeaderSize ? ParseOutcome::kShortHeader : ParseOutcome::kShortPayload);
  }
}

TEST(FrameTest, EveryFlippedBitIsCaught) {
  std::string good;
  AppendFrame(good, FrameKind::kMore, "lettuce 346 USD");
  // The frame is 12 + 15 = 27 bytes, or 216 bits. A flipped length bit must not pass for a short
  // payload.
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    SCOPED_TRACE(bit);
    std::string bytes = good;
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    Frame frame;
    const ParseOutcome outcome = ParseFrame(bytes, frame);
    // The word and its check are the first 8 bytes; the crc covers the rest.
    if (bit < 64) {
      EXPECT_EQ(outcome, ParseOutcome::kBadHeader);
    } else {
      EXPECT_EQ(outcome, ParseOutcome::kBadChecksum);
    }
  }
}

TEST(FrameTest, ZerosAreNoHeader) {
  // A zero word would read as kLast with length 0, so only the check can reject it.
  const std::string zeros(64, '\0');
  Frame frame;
  EXPECT_EQ(ParseFrame(zeros, frame), ParseOutcome::kBadHeader);
  EXPECT_FALSE(HeaderLooksValid(zeros));
}

}  // namespace
}  // namespace catalogue::journal
