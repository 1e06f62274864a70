/*
 * Builds request ids from a prefix fixed for the process and a rising counter, and fills
 * Request::request_id before the handler runs. The prefix is drawn on the first
 * ProcessRequestIDs() call; after that an id costs one atomic increment and some formatting. The
 * stage holds its generator by reference, so the generator must outlive the handlers built from
 * it.
 */
#include "internal/http/request_id.h"

#include <fmt/format.h>
#include <limits.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "pkg/check/check.h"
#include "pkg/logging/format.h"

namespace catalogue::http {

std::array<unsigned char, 12> SystemRandomBytes() {
  std::array<unsigned char, 12> out{};
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    // A signal may interrupt the call, so EINTR is retried before the check can fail. A short read
    // is fine too: the loop asks for the rest.
    if (n < 0 && errno == EINTR) continue;
    // No kernel random source: nothing sensible can make ids unique.
    CHECK(n >= 0, "no system random source");
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group <<= 8;
      if (j < n) group |= static_cast<unsigned char>(bytes[i + j]);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // A group of n bytes gives n + 1 characters, then padding. "f" (0x66) makes the group
      // 0x660000, whose first two sextets are 25 and 32: "Zg==".
      out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  return out;
}

std::string MakeRequestIDPrefix(std::string_view host, const RandomBytes& random) {
  std::string chars;
  // Twelve bytes give sixteen characters and no padding, so up to six can be dropped before
  // another draw is needed.
  while (chars.size() < 10) {
    std::array<unsigned char, 12> bytes = random();
    chars.clear();
    for (char c :
         Base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
      if (c != '+' && c != '/') chars += c;
    }
  }
  return fmt::format("{}/{}", host.empty() ? std::string_view("localhost") : host,
                     std::string_view(chars).substr(0, 10));
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The zeroed last byte is withheld from gethostname, so a truncated name still ends in a null.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::string RequestIDs::Next() {
  std::string id;
  id.reserve(prefix_.size() + 21);
  AssignNext(id);
  return id;
}

void RequestIDs::AssignNext(std::string& out) {
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough: the count only has to
  // be unique and publishes no other data.
  const std::uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  out.clear();
  logging::AppendPieces(out, prefix_, "-",
                        logging::DecimalText(static_cast<std::int64_t>(n), 6).View());
}

RequestIDs& ProcessRequestIDs() {
  static RequestIDs ids(MakeRequestIDPrefix(HostName(), SystemRandomBytes));
  return ids;
}

Stage RequestIDStage(RequestIDs& ids) {
  return Filter{.before =
                    [&ids](Request& r) {
                      const std::string_view given = r.header["X-Request-Id"];
                      if (given.empty()) {
                        ids.AssignNext(r.request_id);
                      } else {
                        r.request_id.assign(given);
                      }
                    },
                .after = nullptr,
                .recover = nullptr};
}

}  // namespace catalogue::http
