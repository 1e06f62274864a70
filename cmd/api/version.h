// The service's version, as --version and the build-info metric give it.
#pragma once

namespace catalogue::api {

inline constexpr char kVersion[] = "1.1.0";

}  // namespace catalogue::api
