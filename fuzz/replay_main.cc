// The main of a fuzz target built without libFuzzer: runs the target's
// LLVMFuzzerTestOneInput once over each input file named on the command line,
// in order, as a libFuzzer binary does when it is given files. make test
// replays the committed corpora this way in the AddressSanitizer build, so it
// needs no second compiler.
//
// Arguments that start with '-' are libFuzzer's options. "-timeout=N" gives
// each input N seconds (10 without it): SIGALRM, left to its default action,
// then ends the run. The others are ignored, so one command line runs either
// kind of binary. Exits 0 when every input ran; a failed check or a sanitizer
// report aborts the run before that. An input that cannot be read exits 1.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr unsigned kDefaultTimeoutSeconds = 10;
constexpr std::string_view kTimeoutOption = "-timeout=";

// The seconds of a "-timeout=N" argument, or `fallback` for any other.
unsigned TimeoutOf(std::string_view arg, unsigned fallback) {
  if (!arg.starts_with(kTimeoutOption)) return fallback;
  unsigned seconds = 0;
  for (char c : arg.substr(kTimeoutOption.size())) {
    if (c < '0' || c > '9' || seconds > 100000) return fallback;
    seconds = seconds * 10 + static_cast<unsigned>(c - '0');
  }
  return seconds;
}

bool ReadFile(const char* path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned timeout = kDefaultTimeoutSeconds;
  for (int i = 1; i < argc; ++i) timeout = TimeoutOf(argv[i], timeout);
  // libFuzzer hands a target a valid pointer even for an empty input.
  static const std::uint8_t kNoBytes[1] = {};
  std::vector<std::uint8_t> input;
  int ran = 0;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    if (!ReadFile(argv[i], input)) {
      std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
      return 1;
    }
    alarm(timeout);
    LLVMFuzzerTestOneInput(input.empty() ? kNoBytes : input.data(), input.size());
    alarm(0);
    ++ran;
  }
  std::printf("replay: %d inputs ran\n", ran);
  return 0;
}
