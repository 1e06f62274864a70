// The service's version, as --version and the build-info metric give it.
#pragma once

namespace api {

inline constexpr char kVersion[] = "1.1.0";

}  // namespace api
