#include "internal/http/url.h"

namespace catalogue::http {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PathSafe(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// The unreserved characters of RFC 3986, which a query value keeps as they are.
bool QuerySafe(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// text with every byte that safe refuses written as %XX (upper-case hex).
template <class Safe>
std::string PercentEscape(std::string_view text, Safe safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (safe(c)) {
      out.push_back(c);
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Length of a URI scheme at the start of s followed by ':', or 0.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

void SplitQuery(std::string_view path_and_query, TargetParts& parts) {
  size_t q = path_and_query.find('?');
  parts.raw_path = path_and_query.substr(0, q);
  if (q != std::string_view::npos) parts.query = path_and_query.substr(q + 1);
}

}  // namespace

errors::Result<TargetParts> SplitTarget(std::string_view target, bool connect) {
  TargetParts parts;
  if (target == "*") {
    parts.raw_path = target;
    return parts;
  }
  if (!target.empty() && target[0] == '/') {
    SplitQuery(target, parts);
    return parts;
  }
  if (connect) {
    if (target.empty() || target.find_first_of("/?#") != std::string_view::npos) {
      return errors::Fail(ErrMalformedTarget);
    }
    parts.host = target;
    return parts;
  }
  size_t scheme = SchemeLength(target);
  if (scheme == 0 || target.substr(scheme + 1, 2) != "//") return errors::Fail(ErrMalformedTarget);
  std::string_view rest = target.substr(scheme + 3);
  size_t end = rest.find_first_of("/?");
  parts.host = rest.substr(0, end);
  if (end != std::string_view::npos) SplitQuery(rest.substr(end), parts);
  return parts;
}

errors::Status PercentDecode(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return errors::Fail(ErrMalformedTarget);
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return errors::Fail(ErrMalformedTarget);
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return {};
}

std::string EscapePath(std::string_view path) { return PercentEscape(path, PathSafe); }

errors::Status RoutingPath(std::string_view raw_path, std::string& out) {
  if (raw_path.empty()) {
    out.assign(1, '/');
    return {};
  }
  if (raw_path.find('%') == std::string_view::npos) {
    // Nothing to decode: the decoded and the raw path are the same bytes.
    out = raw_path;
    return {};
  }
  std::string decoded;
  if (auto st = PercentDecode(raw_path, decoded); !st) return st;
  if (EscapePath(decoded) == raw_path) {
    out = std::move(decoded);
  } else {
    out = raw_path;
  }
  return {};
}

errors::Status SetTarget(Request& r, std::string_view target, bool connect,
                         std::string_view host_header) {
  r.target.assign(target);
  auto parts = SplitTarget(r.target, connect);
  if (!parts) return errors::Fail(parts.error());
  if (auto st = RoutingPath(parts->raw_path, r.path); !st) return st;
  r.raw_path.assign(parts->raw_path);
  if (parts->host.empty()) {
    r.path_and_query = r.target;
    r.host.assign(host_header);
  } else {
    // Absolute or authority form: what follows the authority.
    const auto offset =
        static_cast<std::size_t>(parts->host.data() - r.target.data()) + parts->host.size();
    r.path_and_query.assign(std::string_view(r.target).substr(offset));
    r.host.assign(parts->host);
  }
  return {};
}

std::string EscapeQueryValue(std::string_view value) { return PercentEscape(value, QuerySafe); }

errors::Result<std::optional<std::string>> QueryValue(std::string_view query,
                                                      std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    std::string value;
    if (eq != std::string_view::npos) {
      if (auto st = PercentDecode(pair.substr(eq + 1), value); !st) return errors::Fail(st.error());
    }
    return std::optional<std::string>(std::move(value));
  }
  return std::optional<std::string>();
}

}  // namespace catalogue::http
