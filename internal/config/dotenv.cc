#include "internal/config/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace catalogue::config {

namespace {

using Variables = std::map<std::string, std::string>;

std::string_view Trim(std::string_view s, std::string_view chars) {
  const auto begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

bool Skipped(std::string_view line) {
  const std::string_view trimmed = Trim(line, " \t\n");
  return trimmed.empty() || trimmed.front() == '#';
}

// Drops the "#" comment from a line. The line is cut at every "#"; a segment
// with exactly one double or one single quote opens or closes a quoted
// stretch and is kept, and other segments are kept when they are the first or
// stand inside a quoted stretch.
std::string CutComment(std::string_view line) {
  if (line.find('#') == std::string_view::npos) return std::string(line);
  std::string out;
  bool quoted = false;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t hash = line.find('#', start);
    const std::string_view segment =
        line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
    const bool flips =
        std::ranges::count(segment, '"') == 1 || std::ranges::count(segment, '\'') == 1;
    if (flips) quoted = !quoted;
    if (flips || first || quoted) {
      if (!first) out += '#';
      out.append(segment);
    }
    first = false;
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  return out;
}

// Where the key ends: the first "=", or the first ":" when there is no "="
// or the ":" comes first.
std::optional<std::size_t> Separator(std::string_view line) {
  const std::size_t eq = line.find('=');
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && (eq == std::string_view::npos || colon < eq)) {
    return colon;
  }
  if (eq != std::string_view::npos) return eq;
  return std::nullopt;
}

std::string Key(std::string_view raw) {
  if (raw.starts_with("export")) raw.remove_prefix(6);
  return std::string(Trim(raw, " "));
}

// Backslash sequences of a double-quoted value: \n and \r, "\$" kept whole
// for the expansion to see, any other character taken alone.
std::string Unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char next = v[++i];
    if (next == 'n') {
      out += '\n';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == '$') {
      out += "\\$";
    } else {
      out += next;
    }
  }
  return out;
}

bool NameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Expands references: an optional backslash, "$", an optional "(", an
// optional "{", an optional name of A-Z, 0-9 and _, an optional "}". An
// escaped reference loses its backslash; a named one becomes the value an
// earlier line gave the name, or nothing; any other stays as it is.
std::string Expand(std::string_view v, const Variables& earlier) {
  std::string out;
  out.reserve(v.size());
  std::size_t i = 0;
  while (i < v.size()) {
    const bool escaped = v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$';
    if (!escaped && v[i] != '$') {
      out += v[i++];
      continue;
    }
    const std::size_t start = i;
    std::size_t j = escaped ? i + 2 : i + 1;
    if (j < v.size() && v[j] == '(') ++j;
    if (j < v.size() && v[j] == '{') ++j;
    const std::size_t nameStart = j;
    while (j < v.size() && NameChar(v[j])) ++j;
    const std::string_view name = v.substr(nameStart, j - nameStart);
    if (j < v.size() && v[j] == '}') ++j;
    if (escaped) {
      out.append(v.substr(start + 1, j - start - 1));
    } else if (!name.empty()) {
      if (auto it = earlier.find(std::string(name)); it != earlier.end()) out += it->second;
    } else {
      out.append(v.substr(start, j - start));
    }
    i = j;
  }
  return out;
}

std::string Value(std::string_view raw, const Variables& earlier) {
  std::string_view v = Trim(raw, " ");
  if (v.size() <= 1) return std::string(v);
  const bool single = v.front() == '\'' && v.back() == '\'';
  const bool dbl = v.front() == '"' && v.back() == '"';
  if (single || dbl) v = v.substr(1, v.size() - 2);
  if (single) return std::string(v);
  if (dbl) return Expand(Unescape(v), earlier);
  return Expand(v, earlier);
}

errors::Result<std::string> ReadFile(const std::string& path) {
  auto fail = [&](int err) {
    return errors::Fail(errors::Error("read " + path + ": " + std::system_category().message(err)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

errors::Result<Variables> ParseDotenv(std::string_view text) {
  Variables vars;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    if (end - pos > kDotenvMaxLine) return errors::Fail(ErrDotenvLineTooLong);
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (Skipped(line)) continue;
    const std::string cut = CutComment(line);
    const auto sep = Separator(cut);
    if (!sep) return errors::Fail(ErrDotenvNoSeparator);
    const std::string_view whole = cut;
    std::string key = Key(whole.substr(0, *sep));
    std::string value = Value(whole.substr(*sep + 1), vars);
    vars.insert_or_assign(std::move(key), std::move(value));
  }
  return vars;
}

errors::Status LoadDotenv(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return errors::Fail(text.error());
  auto vars = ParseDotenv(*text);
  if (!vars) return errors::Fail(vars.error());
  for (const auto& [key, value] : *vars) {
    // The environment cannot hold these names; they are left out.
    if (key.empty() || key.find('\0') != std::string::npos) continue;
    // Does not replace a variable that is already set, even to "".
    ::setenv(key.c_str(), value.c_str(), 0);
  }
  return {};
}

}  // namespace catalogue::config
