// CRC32C (Castagnoli, the polynomial 0x1EDC6F41 as iSCSI and ext4 use it):
// the checksum of every journal and snapshot frame.
//
//   std::uint32_t crc = crc32c::Value(bytes);
//   crc = crc32c::Extend(crc, more_bytes);  // the CRC of bytes + more_bytes
//
// Extend uses the SSE4.2 crc32 instruction when the CPU has it and a
// slicing-by-8 table otherwise; both give the same values (RFC 3720, B.4).
//
// A CRC stored next to the data it covers is masked (Mask) so that the CRC of
// a string holding CRCs is not degenerate, as LevelDB does.
//
// Thread safety: every function is pure.
#pragma once

#include <cstdint>
#include <string_view>

namespace catalogue::journal::crc32c {

// The CRC of `crc`'s data followed by `data`; Extend(0, data) is the CRC of
// data alone.
std::uint32_t Extend(std::uint32_t crc, std::string_view data);
inline std::uint32_t Value(std::string_view data) { return Extend(0, data); }

// The two implementations Extend chooses between, for tests and benchmarks.
// ExtendHardware REQUIRES: HardwareAvailable().
std::uint32_t ExtendPortable(std::uint32_t crc, std::string_view data);
std::uint32_t ExtendHardware(std::uint32_t crc, std::string_view data);
bool HardwareAvailable();

inline constexpr std::uint32_t kMaskDelta = 0xa282ead8u;

inline constexpr std::uint32_t Mask(std::uint32_t crc) {
  return ((crc >> 15) | (crc << 17)) + kMaskDelta;
}
inline constexpr std::uint32_t Unmask(std::uint32_t masked) {
  const std::uint32_t rot = masked - kMaskDelta;
  return (rot >> 17) | (rot << 15);
}

}  // namespace catalogue::journal::crc32c
