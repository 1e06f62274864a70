// The status-text table: the reason phrase of each status code the service
// knows, used for status lines and error bodies alike.
#pragma once

#include <optional>
#include <string_view>

namespace catalogue::http {

// The reason phrase of a status code, or nothing for a code outside the
// table (62 codes from 100 to 511).
std::optional<std::string_view> StatusText(int code);

}  // namespace catalogue::http
