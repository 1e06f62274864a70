/*
 * Writes and parses checksummed frames: a little-endian word, the masked CRC of that word, the
 * masked CRC of word and payload together, then the payload. The word has a CRC of its own so that
 * a damaged length is caught before it is used to find the frame's end.
 */
#include "pkg/journal/frame.h"

#include "pkg/check/check.h"
#include "pkg/journal/crc32c.h"

namespace catalogue::journal {
namespace {

// Serves as a bit mask, so kMaxPayload must be all ones from bit 0 up and stay below the kind in
// bits 30 and 31.
constexpr std::uint32_t kLengthMask = kMaxPayload;

void Put32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8),
                         static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  out.append(bytes, 4);
}

std::uint32_t Get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} | std::uint32_t{u[1]} << 8 | std::uint32_t{u[2]} << 16 |
         std::uint32_t{u[3]} << 24;
}

// Whether the header's word passes its check and names a kind; sets the word
// and its CRC, which the payload's CRC extends.
bool GoodWord(std::string_view bytes, std::uint32_t& word, std::uint32_t& word_crc) {
  // Reads eight bytes without a length check, so callers check the size first.
  word = Get32(bytes.data());
  word_crc = crc32c::Value(bytes.substr(0, 4));
  if (crc32c::Unmask(Get32(bytes.data() + 4)) != word_crc) return false;
  return (word >> 30) <= static_cast<std::uint32_t>(FrameKind::kEnd);
}

}  // namespace

void AppendFrame(std::string& out, FrameKind kind, std::string_view payload) {
  // A longer payload would spill into the kind's bits.
  CHECK(payload.size() <= kMaxPayload, "journal record too long");
  // A 5-byte payload of a kind with value 1 gives 0x40000005.
  const std::uint32_t word =
      static_cast<std::uint32_t>(payload.size()) | static_cast<std::uint32_t>(kind) << 30;
  const std::size_t start = out.size();
  Put32(out, word);
  const std::uint32_t word_crc = crc32c::Value(std::string_view(out).substr(start, 4));
  Put32(out, crc32c::Mask(word_crc));
  Put32(out, crc32c::Mask(crc32c::Extend(word_crc, payload)));
  out.append(payload);
}

ParseOutcome ParseFrame(std::string_view bytes, Frame& frame) {
  if (bytes.size() < kFrameHeaderSize) return ParseOutcome::kShortHeader;
  std::uint32_t word = 0;
  std::uint32_t word_crc = 0;
  if (!GoodWord(bytes, word, word_crc)) return ParseOutcome::kBadHeader;
  const std::size_t length = word & kLengthMask;
  // Set before the payload is checked, so it is also valid for kShortPayload and kBadChecksum;
  // kind and payload are set only on kOk.
  frame.size = kFrameHeaderSize + length;
  if (bytes.size() < frame.size) return ParseOutcome::kShortPayload;
  const std::string_view payload = bytes.substr(kFrameHeaderSize, length);
  if (crc32c::Unmask(Get32(bytes.data() + 8)) != crc32c::Extend(word_crc, payload)) {
    return ParseOutcome::kBadChecksum;
  }
  frame.kind = static_cast<FrameKind>(word >> 30);
  // A view into bytes, valid only as long as the caller's buffer.
  frame.payload = payload;
  return ParseOutcome::kOk;
}

bool HeaderLooksValid(std::string_view bytes) {
  std::uint32_t word = 0;
  std::uint32_t word_crc = 0;
  return bytes.size() >= kFrameHeaderSize && GoodWord(bytes, word, word_crc);
}

std::string EndPayload(std::uint64_t count) {
  std::string out;
  // The low half goes first, making the eight bytes one little-endian number: 258 starts with 02
  // 01.
  Put32(out, static_cast<std::uint32_t>(count));
  Put32(out, static_cast<std::uint32_t>(count >> 32));
  return out;
}

}  // namespace catalogue::journal
