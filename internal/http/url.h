// Request targets: splitting a target into its parts, finding the path the
// router matches on, and setting a request's target fields from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/http/message.h"
#include "pkg/errors/errors.h"

namespace catalogue::http {

inline const errors::Error ErrMalformedTarget{"http: malformed request target",
                                              errors::ErrorCode::kInvalidArgument};

// The parts of a request target. Views into the target.
struct TargetParts {
  std::string_view host;      // authority of an absolute-form or authority-form target
  std::string_view raw_path;  // still percent-encoded; empty for authority-form
  std::string_view query;     // after "?", without it
};

// Splits a request target: origin-form ("/p?q"), absolute-form
// ("http://h/p?q"), "*", or, for CONNECT only, authority-form ("h:443").
// Fails with ErrMalformedTarget for anything else.
errors::Result<TargetParts> SplitTarget(std::string_view target, bool connect);

// Appends the percent-decoded text to out. Fails with ErrMalformedTarget on a
// "%" not followed by two hexadecimal digits. "+" stays "+".
errors::Status PercentDecode(std::string_view text, std::string& out);

// The standard encoding of a path: letters, digits, "-._~" and "$&+,/:;=@"
// stay as they are, every other byte becomes "%XX" with upper-case hex.
std::string EscapePath(std::string_view path);

// The encoding of a query value: letters, digits and "-._~" stay as they
// are, every other byte becomes "%XX" with upper-case hex, so that
// QueryValue gives the text back.
std::string EscapeQueryValue(std::string_view value);

// The value of the first `key=value` pair of a query string ("a=1&b=2",
// without the "?") whose key is `key`, percent-decoded; nothing when no pair
// has that key; ErrMalformedTarget when the value has a bad escape.
errors::Result<std::optional<std::string>> QueryValue(std::string_view query, std::string_view key);

// The path the router matches on: the decoded path, unless the client wrote
// escapes that differ from the standard encoding of that decoded path, in
// which case the raw path as sent. An empty path routes as "/".
errors::Status RoutingPath(std::string_view raw_path, std::string& out);

// Sets r's target and what the server derives from it, as the connection
// does once a header section is in: target, raw_path, path (RoutingPath),
// path_and_query (the target itself in origin form, what follows the authority
// otherwise) and host (the authority of an absolute- or authority-form target,
// else host_header, which is empty when there is no Host field). Reuses the
// strings' storage. Fails with ErrMalformedTarget when SplitTarget or
// RoutingPath refuses the target; these fields of r are then unspecified.
// target must not view r's own strings.
errors::Status SetTarget(Request& r, std::string_view target, bool connect,
                         std::string_view host_header);

}  // namespace catalogue::http
