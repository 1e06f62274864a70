// The framing shared by journal and snapshot files: each record is a 12-byte
// header followed by its payload, all little-endian.
//
//   u32  word     kind in the top 2 bits, the payload length in the low 30
//   u32  check    masked CRC32C of the word's 4 bytes
//   u32  crc      masked CRC32C of the word's 4 bytes and the payload
//
// The check makes a length trustworthy before it is used to find the next
// frame, so a damaged length is told apart from a record cut short by a crash.
// Kinds: kLast ends a batch (a batch of one is a single kLast frame); kMore
// is followed by more records of its batch; kEnd closes a snapshot (its
// payload is the u64 count of records before it).
//
// Thread safety: every function is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace catalogue::journal {

enum class FrameKind : std::uint8_t { kLast = 0, kMore = 1, kEnd = 2 };

inline constexpr std::size_t kFrameHeaderSize = 12;
// Payloads are at most 1 GiB - 1 bytes.
inline constexpr std::uint32_t kMaxPayload = (1u << 30) - 1;

// Appends the frame of one payload to out. REQUIRES: payload.size() <= kMaxPayload.
void AppendFrame(std::string& out, FrameKind kind, std::string_view payload);

struct Frame {
  FrameKind kind = FrameKind::kLast;
  std::string_view payload;  // a view into the parsed bytes
  std::size_t size = 0;      // header and payload
};

enum class ParseOutcome : std::uint8_t {
  kOk,
  kShortHeader,   // fewer than kFrameHeaderSize bytes
  kBadHeader,     // the word fails its check, or names no kind
  kShortPayload,  // a good header whose payload runs past the bytes given
  kBadChecksum,   // the whole frame is there but its crc does not match
};

// Parses the frame at the start of bytes. On kOk fills frame; on
// kShortPayload and kBadChecksum fills frame.size (the header is good).
ParseOutcome ParseFrame(std::string_view bytes, Frame& frame);

// Whether a frame header with a good check starts at bytes[0].
bool HeaderLooksValid(std::string_view bytes);

// The u64 payload of a kEnd frame.
std::string EndPayload(std::uint64_t count);

}  // namespace catalogue::journal
