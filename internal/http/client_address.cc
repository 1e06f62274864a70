#include "internal/http/client_address.h"

#include <string>
#include <utility>

namespace http {
namespace {

// The forwarded client address, or empty when neither header gives one.
std::string_view ForwardedAddress(const Request& r) {
  std::string_view realIP = r.header["X-Real-IP"];
  if (!realIP.empty()) return realIP;
  std::string_view forwarded = r.header["X-Forwarded-For"];
  return forwarded.substr(0, forwarded.find(", "));
}

}  // namespace

Stage ClientAddressStage(std::shared_ptr<const netaddr::Networks> trusted) {
  return [trusted = std::move(trusted)](Handler next) -> Handler {
    return [trusted, next = std::move(next)](Request& r) {
      if (trusted->Contains(r.peerIP)) {
        std::string_view address = ForwardedAddress(r);
        if (netaddr::IsAddress(address)) r.remoteAddr = std::string(address);
      }
      return next(r);
    };
  };
}

}  // namespace http
