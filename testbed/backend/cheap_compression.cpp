/*
 * Swaps a finished response body for a Brotli or gzip copy once the route handler has filled it.
 * compressCheaply lets the library choose the encoding from the request and the response, runs the
 * matching one-shot encoder, and changes the response only after that encoder has succeeded. Both
 * encoders report failure as nullopt, so a failed attempt leaves body and headers as the handler
 * set them.
 */
#include "testbed/backend/cheap_compression.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>

namespace tolvan::testbed {

namespace {

// Quality 1 and level 1 keep most of the size gain at a small part of the cost.
constexpr int kBrotliQuality = 1;
constexpr int kGzipLevel = 1;

std::optional<std::string> brotli(const std::string& body) {
  // Starts as the worst-case output size, which the encoder reads as the buffer's capacity and
  // then overwrites with the length it really wrote. A bound of 0 means the input is too large for
  // one.
  size_t size = BrotliEncoderMaxCompressedSize(body.size());
  if (size == 0) return std::nullopt;
  std::string out(size, '\0');
  if (BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                            reinterpret_cast<const uint8_t*>(body.data()), &size,
                            reinterpret_cast<uint8_t*>(out.data())) != BROTLI_TRUE)
    return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<std::string> gzip(const std::string& body) {
  z_stream stream{};
  // 16 + 15 window bits: a gzip wrapper, as "Content-Encoding: gzip" means.
  if (deflateInit2(&stream, kGzipLevel, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  // The bound covers these very stream settings, so one deflate call with Z_FINISH can take the
  // whole input. Any result but Z_STREAM_END therefore counts as failure.
  std::string out(deflateBound(&stream, body.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

void compressCheaply(const httplib::Request& req, httplib::Response& res) {
  if (res.body.empty() || !req.ranges.empty() || res.has_header("Content-Encoding")) return;
  const httplib::detail::EncodingType type = httplib::detail::encoding_type(req, res);
  std::optional<std::string> packed;
  std::string encoding;
  if (type == httplib::detail::EncodingType::Brotli) {
    packed = brotli(res.body);
    encoding = "br";
  } else if (type == httplib::detail::EncodingType::Gzip) {
    packed = gzip(res.body);
    encoding = "gzip";
  }
  if (!packed) return;  // none accepted, or the encoder failed: the library's own way
  // Copied out before the erase. The headers can hold several values under one name, so a
  // Content-Type left in place could end up sent twice.
  const std::string contentType = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");  // the provider sets it again
  res.body.clear();
  res.set_header("Content-Encoding", encoding);
  // The provider runs after this function has returned, so the lambda shares ownership of the
  // bytes and keeps them alive until the library drops it.
  auto bytes = std::make_shared<const std::string>(std::move(*packed));
  res.set_content_provider(bytes->size(), contentType,
                           [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes->data() + offset, length);
                           });
}

}  // namespace tolvan::testbed
