#pragma once

// The one way to decode JSON that comes from outside (peers, servers, files
// others can write, engine configurations). It builds the same document as
// nlohmann-json's own parse, at the same cost, but refuses a document nested
// deeper than a limit before it is built: copying, comparing or dumping a
// document recurses once per level, so 100,000 "[" would end the process.
//
//   std::string why;
//   const nlohmann::json doc = orvix::json::Decode<nlohmann::json>(text, &why);
//   if (doc.is_discarded()) return refuse(why);

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvix::json {

// Far deeper than any document the service, the engines or the app write.
inline constexpr std::size_t kMaxDecodeDepth = 128;

// Decodes one whole document. On failure gives a discarded value and, when
// `error` is given, says why (the parser's message, or the depth).
template <class J>
J Decode(std::string_view text, std::string* error = nullptr,
         std::size_t maxDepth = kMaxDecodeDepth);

// The same, but a failure throws the library's parse_error, for callers
// written around nlohmann-json's throwing parse.
template <class J>
J DecodeOrThrow(std::string_view text, std::size_t maxDepth = kMaxDecodeDepth);

// The same over any contiguous bytes (std::string, a byte vector, QByteArray).
template <class J, class Bytes>
J DecodeBytes(const Bytes& bytes, std::string* error = nullptr) {
  return Decode<J>(
      std::string_view(reinterpret_cast<const char*>(std::data(bytes)), std::size(bytes)), error);
}
template <class J, class Bytes>
J DecodeBytesOrThrow(const Bytes& bytes) {
  return DecodeOrThrow<J>(
      std::string_view(reinterpret_cast<const char*>(std::data(bytes)), std::size(bytes)));
}

extern template nlohmann::json Decode<nlohmann::json>(std::string_view, std::string*, std::size_t);
extern template nlohmann::ordered_json Decode<nlohmann::ordered_json>(std::string_view,
                                                                      std::string*, std::size_t);
extern template nlohmann::json DecodeOrThrow<nlohmann::json>(std::string_view, std::size_t);
extern template nlohmann::ordered_json DecodeOrThrow<nlohmann::ordered_json>(std::string_view,
                                                                             std::size_t);

}  // namespace orvix::json
