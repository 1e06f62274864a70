#include "internal/feed/frame.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <charconv>

namespace catalogue::feed {
namespace {

// Appends JSON text with the three characters escaped as every answer has
// them; they stand only inside strings, so the text stays valid.
void AppendEscaped(std::string& out, std::string_view json) {
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
}

// Appends the data lines of text: one "data: " line per line of it, so a
// line break inside (which compact JSON never has) cannot end the field.
void AppendData(std::string& out, std::string_view text) {
  for (;;) {
    const std::size_t end = text.find_first_of("\r\n");
    out += "data: ";
    AppendEscaped(out, text.substr(0, end));
    out += '\n';
    if (end == std::string_view::npos) return;
    std::size_t next = end + 1;
    if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
    text.remove_prefix(next);
  }
}

std::string_view KindName(produce::Change::Kind kind) {
  switch (kind) {
    case produce::Change::Kind::kCreated:
      return "created";
    case produce::Change::Kind::kUpdated:
      return "updated";
    case produce::Change::Kind::kDeleted:
      return "deleted";
  }
  return "updated";
}

// The JSON string token at the start of text (text begins at its opening
// quote), or empty when there is none.
std::string_view StringToken(std::string_view text) {
  if (text.empty() || text[0] != '"') return {};
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return text.substr(0, i + 1);
    }
  }
  return {};
}

}  // namespace

std::string CodeToken(std::string_view key, std::string_view bytes) {
  // The service writes an item with its code first: read it in place.
  constexpr std::string_view kHead = "{\"code\":";
  if (bytes.starts_with(kHead)) {
    if (std::string_view token = StringToken(bytes.substr(kHead.size())); !token.empty())
      return std::string(token);
  }
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(bytes, ec);
  if (!ec && v.is_object()) {
    if (const boost::json::value* code = v.as_object().if_contains("code");
        code != nullptr && code->is_string()) {
      return boost::json::serialize(*code);
    }
  }
  return boost::json::serialize(boost::json::value(boost::json::string_view(key)));
}

std::string Frame(std::uint64_t id, const produce::Change& change) {
  std::string out;
  out.reserve(48 + change.bytes.size());
  out += "id: ";
  out += std::to_string(id);
  out += "\nevent: ";
  out += KindName(change.kind);
  out += '\n';
  if (change.kind == produce::Change::Kind::kDeleted) {
    AppendData(out, "{\"code\":" + CodeToken(change.key, change.before) + "}");
  } else {
    AppendData(out, change.bytes);
  }
  out += '\n';
  return out;
}

std::string ResetFrame(std::uint64_t id) {
  return "id: " + std::to_string(id) + "\nevent: reset\ndata: {}\n\n";
}

std::optional<std::uint64_t> ParseEventID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace catalogue::feed
