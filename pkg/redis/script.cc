/*
 * Builds the commands with which the header's Run templates call a Lua script, by its SHA1 or by
 * its full text. Both forms share one layout: verb, body, key count, keys, arguments. IsNoScript
 * tells those templates when the call has to be repeated with the text.
 */
#include "pkg/redis/script.h"

#include <openssl/evp.h>

#include "pkg/check/check.h"

namespace catalogue::redis {
namespace {

std::string HexSha1(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  CHECK(EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) == 1,
        "SHA1 failed");
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace

// sha1_ is hashed from the member because the parameter has been moved from by then; this needs
// source_ declared before sha1_.
Script::Script(std::string source) : source_(std::move(source)), sha1_(HexSha1(source_)) {}

// The result holds views only, so body, keyCount and the texts behind keys and args must outlive
// it.
std::vector<std::string_view> Script::command(std::string_view verb, std::string_view body,
                                              const std::string& keyCount,
                                              std::span<const std::string_view> keys,
                                              std::span<const std::string_view> args) {
  std::vector<std::string_view> out;
  out.reserve(3 + keys.size() + args.size());
  out.push_back(verb);
  out.push_back(body);
  out.push_back(keyCount);
  out.insert(out.end(), keys.begin(), keys.end());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

CommandWriter Script::Head(std::string_view verb, std::span<const std::string_view> keys,
                           std::size_t args, std::size_t bytes) const {
  const std::string_view body = verb == "EVAL" ? std::string_view(source_) : sha1_;
  // The 3 stands for verb, body and key count.
  CommandWriter writer(3 + keys.size() + args, body.size() + bytes);
  writer.Add(verb);
  writer.Add(body);
  writer.Add(std::to_string(keys.size()));
  for (std::string_view key : keys) writer.Add(key);
  return writer;
}

bool IsNoScript(const Reply& reply) {
  return reply.IsError() && reply.Text().starts_with("NOSCRIPT");
}

}  // namespace catalogue::redis
