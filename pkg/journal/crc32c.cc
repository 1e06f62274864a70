/*
 * Computes CRC32C either with eight lookup tables built at compile time or with the SSE4.2
 * instruction, and Extend settles on one of them at its first call. Both ways undo the final
 * inversion of the CRC passed in, take eight bytes at a time and then up to seven singly, and
 * invert again. That is why a finished CRC can be passed back in to continue it.
 */
#include "pkg/journal/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace catalogue::journal::crc32c {
namespace {

// The reflected form of 0x1EDC6F41.
constexpr std::uint32_t kPolynomial = 0x82f63b78u;

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// tables[0] is the byte-at-a-time table; tables[k][b] is the CRC of byte b
// followed by k zero bytes, so eight lookups consume eight bytes.
constexpr Tables MakeTables() {
  Tables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? kPolynomial : 0u);
    t[0][b] = crc;
  }
  for (std::size_t k = 1; k < t.size(); ++k) {
    // One more zero byte shifts the CRC right by eight bits and folds the byte shifted out through
    // t[0], so t[k] needs t[k - 1] complete.
    for (std::uint32_t b = 0; b < 256; ++b)
      t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xffu];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

std::uint32_t Load32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

std::uint32_t ExtendPortable(std::uint32_t crc, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::uint32_t l = ~crc;
  for (; n >= 8; n -= 8, p += 8) {
    // The running CRC is four bytes wide, so it mixes with the first four bytes only.
    const std::uint32_t a = l ^ Load32(p);
    const std::uint32_t b = Load32(p + 4);
    // The first byte has seven bytes after it and uses table 7; the last has none and uses table
    // 0.
    l = kTables[7][a & 0xffu] ^ kTables[6][(a >> 8) & 0xffu] ^ kTables[5][(a >> 16) & 0xffu] ^
        kTables[4][a >> 24] ^ kTables[3][b & 0xffu] ^ kTables[2][(b >> 8) & 0xffu] ^
        kTables[1][(b >> 16) & 0xffu] ^ kTables[0][b >> 24];
  }
  for (; n > 0; --n, ++p) l = (l >> 8) ^ kTables[0][(l ^ *p) & 0xffu];
  return ~l;
}

#if defined(__x86_64__)

__attribute__((target("sse4.2"))) std::uint32_t ExtendHardware(std::uint32_t crc,
                                                               std::string_view data) {
  const char* p = data.data();
  std::size_t n = data.size();
  // The inversion happens in 32 bits before widening, so the upper half starts as zero.
  std::uint64_t l = ~crc;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);  // unaligned, little-endian
    l = _mm_crc32_u64(l, word);
  }
  auto l32 = static_cast<std::uint32_t>(l);
  for (; n > 0; --n, ++p) l32 = _mm_crc32_u8(l32, static_cast<unsigned char>(*p));
  return ~l32;
}

bool HardwareAvailable() { return __builtin_cpu_supports("sse4.2"); }

#else

std::uint32_t ExtendHardware(std::uint32_t crc, std::string_view data) {
  return ExtendPortable(crc, data);
}

bool HardwareAvailable() { return false; }

#endif

std::uint32_t Extend(std::uint32_t crc, std::string_view data) {
  static const bool hardware = HardwareAvailable();
  return hardware ? ExtendHardware(crc, data) : ExtendPortable(crc, data);
}

}  // namespace catalogue::journal::crc32c
