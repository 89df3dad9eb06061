/*
 * Builds the answers that strain a client: very deep nesting, a huge unfinished text, or a body
 * that trickles in. answerHostile picks one by the fault's "shape" and sets up the response. For
 * the huge and drip shapes it registers a provider that computes bytes from their offset alone, so
 * no position is kept between calls.
 */
#include "testbed/backend/hostile_answers.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace tolvan::testbed {
namespace {

constexpr std::string_view kHead = R"({"status":"success","data":{"access_token":")";

// Byte `at` of a body that opens like an answer and then never ends its text.
char hugeByte(size_t at) {
  // The opening is 44 bytes long: offsets 0 to 43 come from it, and from 44 on the open string is
  // filled with "a".
  return at < kHead.size() ? kHead[at] : 'a';
}

// Writes bytes [offset, offset + length) of the endless body in blocks.
bool writeHuge(size_t offset, size_t length, httplib::DataSink& sink) {
  // Writes at most 64 KiB even when asked for more. The library calls again with the advanced
  // offset until the announced length is reached.
  std::string block(std::min<size_t>(length, 64 * 1024), 'a');
  for (size_t i = 0; i < block.size(); ++i) block[i] = hugeByte(offset + i);
  return sink.write(block.data(), block.size());
}

}  // namespace

void answerHostile(const nlohmann::ordered_json& shape, httplib::Response& response) {
  const std::string kind = shape.value("shape", "");
  response.status = 200;
  if (kind == "deep") {
    // This shape is built whole in memory, one byte per bracket, so the default count takes about
    // 2 MB.
    response.set_content(std::string(shape.value("count", size_t{2'000'000}), '['),
                         "application/json");
  } else if (kind == "huge") {
    const size_t total = shape.value("bytes", size_t{1} << 30);
    const std::string framing = shape.value("framing", "length");
    if (framing == "length") {
      response.set_content_provider(total, "application/json",
                                    [](size_t offset, size_t length, httplib::DataSink& sink) {
                                      return writeHuge(offset, length, sink);
                                    });
    } else {
      // Without an announced length the provider must end the body itself, by calling done() once
      // the offset reaches the total. A framing that is neither "length" nor "chunked" is sent
      // until the connection closes.
      auto provider = [total](size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        return writeHuge(offset, std::min<size_t>(total - offset, 64 * 1024), sink);
      };
      if (framing == "chunked")
        response.set_chunked_content_provider("application/json", provider);
      else
        response.set_content_provider("application/json", provider);
    }
  } else if (kind == "drip") {
    const auto interval = std::chrono::milliseconds(shape.value("interval_ms", 2000));
    const size_t total = shape.value("bytes", size_t{0});
    response.set_chunked_content_provider(
        "application/json", [interval, total](size_t offset, httplib::DataSink& sink) {
          if (total != 0 && offset >= total) {
            sink.done();
            return true;
          }
          // The first byte goes at once, so the headers and a byte arrive.
          if (offset > 0) std::this_thread::sleep_for(interval);
          // Checked after the sleep, as the client may have hung up meanwhile; returning false
          // ends the transfer.
          if (!sink.is_writable()) return false;
          const char byte = hugeByte(offset);
          return sink.write(&byte, 1);
        });
  } else {
    // Replaces the 200 set above, so a misspelt shape shows up as a server error.
    response.status = 500;
    response.set_content(R"({"status":"error","message":"unknown hostile shape"})",
                         "application/json");
  }
}

}  // namespace tolvan::testbed
