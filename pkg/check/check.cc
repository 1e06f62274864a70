#include "pkg/check/check.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace catalogue::check {

void Fail(std::string_view condition, std::string_view message, std::source_location where) {
  std::string line = "check failed: ";
  line += condition;
  line += " at ";
  line += where.file_name();
  line += ':';
  line += std::to_string(where.line());
  if (!message.empty()) {
    line += ": ";
    line += message;
  }
  line += '\n';
  // One write, so the line is not interleaved with other threads' output.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace catalogue::check
