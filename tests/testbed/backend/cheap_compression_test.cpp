// The backend's answers compressed at a cheap level, through a real server
// and client on loopback: a client that accepts an encoding gets that
// encoding, with a length and one content type, and the bytes decode to the
// answer; what the library sends plain stays plain.

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "testbed/backend/cheap_compression.h"

namespace tolvan::testbed {
namespace {

std::optional<std::string> unbrotli(const std::string& packed, size_t expected) {
  std::string out(expected, '\0');
  size_t size = out.size();
  if (BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<std::string> ungzip(const std::string& packed, size_t expected) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out(expected, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

class CheapCompression : public ::testing::Test {
 protected:
  void SetUp() override {
    // A list answer of the usual shape, long enough to be worth compressing.
    json_ = "[";
    for (int i = 0; i < 2000; ++i)
      json_ += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) +
               ",\"name\":\"location " + std::to_string(i % 37) + "\",\"online\":true}";
    json_ += "]";
    for (int i = 0; i < 50'000; ++i) octets_.push_back(static_cast<char>(i * 7 % 251));
    server_.Get("/json", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(json_, "application/json");
      compressCheaply(req, res);
    });
    server_.Get("/octets", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(octets_, "application/octet-stream");
      compressCheaply(req, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(server_.is_running());
  }
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // The answer's bytes as they came on the wire.
  httplib::Result get(const std::string& path, const std::string& accept) {
    httplib::Client client("127.0.0.1", port_);
    client.set_decompress(false);
    return client.Get(path, {{"Accept-Encoding", accept}});
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string json_;
  std::string octets_;
};

TEST_F(CheapCompression, AnswersComeInTheEncodingTheClientAcceptsAndDecodeToTheBody) {
  struct Case {
    const char* path;
    const char* accept;
    const char* encoding;  // what the answer says it is in; "" for plain
  };
  const Case cases[] = {
      {"/json", "br", "br"},
      {"/json", "gzip, deflate, br", "br"},
      {"/json", "gzip, deflate", "gzip"},
      {"/json", "identity", ""},
      {"/octets", "gzip, deflate, br", ""},  // a type the library never compresses
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " accepting " + c.accept);
    const auto res = get(c.path, c.accept);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    const std::string& body = std::string(c.path) == "/json" ? json_ : octets_;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding);
    EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(res->get_header_value("Content-Type"), std::string(c.path) == "/json"
                                                         ? "application/json"
                                                         : "application/octet-stream");
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
    const std::string encoding = c.encoding;
    if (encoding.empty()) {
      EXPECT_EQ(res->body, body);
      continue;
    }
    EXPECT_LT(res->body.size(), body.size() / 4) << "hardly compressed";
    const auto decoded = encoding == "br" ? unbrotli(res->body, body.size() + 1)
                                          : ungzip(res->body, body.size() + 1);
    ASSERT_TRUE(decoded.has_value()) << "not " << encoding;
    EXPECT_EQ(*decoded, body);
  }
}

}  // namespace
}  // namespace tolvan::testbed
