#include "internal/redisdb/payload.h"

#include <charconv>

namespace redisdb {
namespace {

void AppendField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// Takes one length-prefixed field off the front of text.
std::optional<std::string_view> TakeField(std::string_view& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 10) return std::nullopt;
  std::size_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + colon, size);
  if (ec != std::errc() || end != text.data() + colon || size > text.size() - colon - 1) {
    return std::nullopt;
  }
  std::string_view field = text.substr(colon + 1, size);
  text.remove_prefix(colon + 1 + size);
  return field;
}

}  // namespace

std::string IdHex(std::uint64_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, id >>= 4) out[static_cast<std::size_t>(i)] = kDigits[id & 0xF];
  return out;
}

std::string EncodeRecord(const ramdb::Record& record) {
  std::string out;
  out.reserve(24 + record.KeyColumn().size() + record.Key().size() + record.Value().size());
  AppendField(out, record.KeyColumn());
  AppendField(out, record.Key());
  out += record.Value();
  return out;
}

std::optional<ramdb::RecordPtr> DecodeRecord(std::string_view payload,
                                             const ramdb::ColumnName& column) {
  std::optional<std::string_view> stored = TakeField(payload);
  if (!stored || *stored != column.Text()) return std::nullopt;
  std::optional<std::string_view> key = TakeField(payload);
  if (!key) return std::nullopt;
  return ramdb::NewRecord(*key, column, payload);
}

}  // namespace redisdb
