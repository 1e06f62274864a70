#include "internal/http/client_address.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace catalogue::http {
namespace {

// The forwarded client address, or empty when neither header gives one.
std::string_view ForwardedAddress(const Request& r) {
  std::string_view realIP = r.header["X-Real-IP"];
  if (!realIP.empty()) return realIP;
  std::string_view forwarded = r.header["X-Forwarded-For"];
  return forwarded.substr(0, forwarded.find(", "));
}

// Whether trusted holds ip, remembering the thread's last answer for the
// stage numbered stage (numbers are never reused, so an answer never
// outlives its networks): the requests a thread serves mostly come from a
// few peers (a proxy, a load balancer), and parsing the address is most of
// the stage's cost.
bool Trusted(std::uint64_t stage, const netaddr::Networks& trusted, std::string_view ip) {
  struct Last {
    std::uint64_t stage = 0;
    std::string ip;
    bool trusted = false;
  };
  thread_local Last last;
  if (last.stage != stage || last.ip != ip) {
    last.trusted = trusted.Contains(ip);
    last.stage = stage;
    last.ip.assign(ip);
  }
  return last.trusted;
}

std::atomic<std::uint64_t> stagesMade{0};

}  // namespace

Stage ClientAddressStage(std::shared_ptr<const netaddr::Networks> trusted) {
  return Filter{
      .before =
          [trusted = std::move(trusted), stage = stagesMade.fetch_add(1) + 1](Request& r) {
            if (!Trusted(stage, *trusted, r.peer_ip)) return;
            const std::string_view address = ForwardedAddress(r);
            if (netaddr::IsAddress(address)) r.remote_addr.assign(address);
          },
      .after = nullptr,
      .recover = nullptr};
}

}  // namespace catalogue::http
