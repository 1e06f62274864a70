/*
 * Checks the table, the instruction and the chosen implementation against published values,
 * against each other and against themselves when the input is split. Implementations supplies the
 * list that the first three tests loop over, so a new implementation added there is covered by
 * them. The last test checks the masking of stored CRCs.
 */
#include "pkg/journal/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace catalogue::journal::crc32c {
namespace {

std::string Bytes(std::size_t n, const std::function<unsigned char(std::size_t)>& at) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(at(i));
  return s;
}

// The iSCSI SCSI Read (10) command PDU of RFC 3720, B.4.
std::string ReadCommandPdu() {
  const unsigned char pdu[48] = {0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00,
                                 0x00, 0x18, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The size is passed because the third byte is already zero, where a plain C string would end.
  return std::string(reinterpret_cast<const char*>(pdu), sizeof pdu);
}

struct Implementation {
  const char* name;
  std::uint32_t (*extend)(std::uint32_t, std::string_view);
};

std::vector<Implementation> Implementations() {
  std::vector<Implementation> all = {{"slicing-by-8 table", ExtendPortable}, {"chosen", Extend}};
  // Listed only when the CPU has the instruction, since running it elsewhere would kill the test
  // process.
  if (HardwareAvailable()) all.push_back({"sse4.2 instruction", ExtendHardware});
  return all;
}

TEST(Crc32cTest, EveryImplementationGivesTheKnownValues) {
  const struct {
    const char* name;
    std::string data;
    std::uint32_t want;
  } cases[] = {
      {"the empty string", "", 0x00000000u},
      {"the check string 123456789", "123456789", 0xe3069283u},
      {"32 zero bytes", std::string(32, '\0'), 0x8a9136aau},
      {"32 bytes of 0xff", std::string(32, '\xff'), 0x62a8ab43u},
      {"32 ascending bytes", Bytes(32, [](std::size_t i) { return i; }), 0x46dd794eu},
      {"32 descending bytes", Bytes(32, [](std::size_t i) { return 31 - i; }), 0x113fdb5cu},
      {"an iSCSI read command PDU", ReadCommandPdu(), 0xd9963a56u},
  };
  for (const Implementation& impl : Implementations()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(impl.name) + ": " + c.name);
      EXPECT_EQ(impl.extend(0, c.data), c.want);
    }
  }
}

TEST(Crc32cTest, ImplementationsAgreeAtEveryLengthAndAlignment) {
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string data = Bytes(1024, [&](std::size_t) { return rng() & 0xffu; });
  for (std::size_t start = 0; start < 8; ++start) {
    // The lengths cover inputs with no full block of eight as well as many blocks with tails of
    // zero to seven bytes. The largest end, 300, stays inside the 1024 bytes of data.
    for (std::size_t n = 0; start + n <= 300; ++n) {
      const std::string_view piece = std::string_view(data).substr(start, n);
      // The table version serves as the reference here; the known values above check it on their
      // own.
      const std::uint32_t want = ExtendPortable(0, piece);
      for (const Implementation& impl : Implementations()) {
        SCOPED_TRACE(std::string(impl.name) + " start " + std::to_string(start) + " length " +
                     std::to_string(n));
        ASSERT_EQ(impl.extend(0, piece), want);
      }
    }
  }
}

TEST(Crc32cTest, ExtendingEqualsTheValueOfTheWhole) {
  const std::string data = "hello, produce catalogue: lettuce, 346 cents";
  for (const Implementation& impl : Implementations()) {
    // The end points count too: a cut at 0 extends the CRC of nothing, and a cut at data.size()
    // extends by nothing and must return head unchanged.
    for (std::size_t cut = 0; cut <= data.size(); ++cut) {
      SCOPED_TRACE(std::string(impl.name) + " cut at " + std::to_string(cut));
      const std::uint32_t head = impl.extend(0, std::string_view(data).substr(0, cut));
      EXPECT_EQ(impl.extend(head, std::string_view(data).substr(cut)), Value(data));
    }
  }
}

TEST(Crc32cTest, MaskChangesTheValueAndUnmaskUndoesIt) {
  for (std::uint32_t crc : {0u, 1u, 0xe3069283u, 0xffffffffu, Value("foo")}) {
    SCOPED_TRACE(crc);
    EXPECT_NE(Mask(crc), crc);
    // A second masking must change the value again. For 0 the first one gives 0 + kMaskDelta,
    // 0xa282ead8, which is then rotated and added to.
    EXPECT_NE(Mask(Mask(crc)), Mask(crc));
    EXPECT_EQ(Unmask(Mask(crc)), crc);
  }
}

}  // namespace
}  // namespace catalogue::journal::crc32c
