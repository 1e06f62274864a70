// A target for the replay main's own tests (fuzz/CMakeLists.txt): it aborts
// on an input that starts with "abort" and never returns from one that starts
// with "hang"; any other input passes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with("abort")) std::abort();
  if (input.starts_with("hang")) {
    for (;;) pause();
  }
  return 0;
}
