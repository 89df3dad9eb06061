#pragma once

// The line protocol a local command-line client speaks over the control
// pipe: compact UTF-8 JSON objects, one per LF-ended line, in both
// directions. This file holds the framing of received bytes into lines, the
// request record with its parameter readers, the reply encoders and the
// records replies carry. Qt-free; all of it runs on the app's event loop.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::services {

using CliJson = nlohmann::ordered_json;

// What one received chunk gave: the complete lines, decoded, and how many
// over-long lines were dropped in it.
struct CliFrames {
  std::vector<std::string> lines;
  int dropped = 0;
};

// The framing state of one pipe connection. A line may span any number of
// chunks; a line longer than `kMaxLineBytes` (counted before its LF, a CR
// included) is dropped once, its buffer released at once and the rest of it
// skipped unbuffered up to its LF.
class CliLineAssembler {
 public:
  static constexpr std::size_t kMaxLineBytes = 1'048'576;

  CliFrames add(std::string_view chunk);

  bool discarding() const { return discarding_; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  bool discarding_ = false;
};

// Malformed UTF-8 becomes U+FFFD, one per byte that starts no valid sequence.
std::string cliDecodeUtf8(std::string bytes);
// Trims what Unicode counts as white space, and U+FEFF, at both ends.
std::string_view cliTrim(std::string_view text);

// One request line. `params` is always an object.
struct CliRequest {
  std::string id;
  std::string method;
  CliJson params = CliJson::object();

  // None when the line is no request: blank, not JSON, or not an object.
  static std::optional<CliRequest> tryParse(std::string_view line);

  // A value's text form, trimmed; none when missing, null or blank.
  std::optional<std::string> optionalString(const std::string& key) const;
  // An integer as it is, any other number truncated toward zero, or a text
  // holding a decimal or "0x" literal; none for anything that does not fit
  // in 64 bits.
  std::optional<std::int64_t> optionalInt(const std::string& key) const;
  // Only a JSON boolean; the texts "true" and "false" give none.
  std::optional<bool> optionalBool(const std::string& key) const;
  // The trimmed text forms of an array's non-null, non-blank elements.
  std::vector<std::string> stringList(const std::string& key) const;

  // Names the method and the count of parameters, never their values.
  std::string toString() const;
};

// A failure that ends one request; its code and message go to the client.
class CliError : public std::exception {
 public:
  CliError(std::string code, std::string message);
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string code_;
  std::string message_;
  std::string text_;
};

// Reply lines, each compact JSON ended by LF; an empty id leaves "id" out.
namespace CliResponse {
std::string ok(const std::string& id, const CliJson& data);
std::string failure(const std::string& id, const std::string& code, const std::string& message);
std::string event(const std::string& id, const CliJson& data);
}  // namespace CliResponse

inline constexpr const char* kCliNotJson = "request is not JSON";
inline constexpr const char* kCliLineDropped =
    "the request line is longer than 1048576 bytes and was dropped";

struct CliStatus {
  std::string state{};  // "connected", "connecting", "reconnecting", "disconnected" or "failed"
  std::string service{};
  std::string serviceName{};
  std::string protocol{};
  std::string endpoint{};
  std::string location{};
  std::string lastError{};
  bool signedIn = false;
  std::string email{};
  CliJson toJson() const;
};

struct CliDevice {
  std::int64_t id = 0;
  bool current = false;
  std::optional<std::string> loginMethod{};
  std::optional<std::string> platform{};
  std::optional<std::string> appVersion{};
  std::optional<std::string> install{};
  std::optional<std::string> deviceName{};
  std::optional<std::string> ip{};
  std::string createdAt{};  // UTC ISO 8601 with milliseconds, or empty
  std::string lastSeenAt{};
  CliJson toJson() const;
};

struct CliService {
  std::string id{};
  std::string name{};
  std::string location{};
  std::string host{};
  std::string expires{};
  std::vector<std::string> protocols{};
  bool current = false;
  CliJson toJson() const;
};

struct CliProtocolEntry {
  std::string name{};
  std::string title{};
  bool available = false;
  std::string reason{};
  std::string engine{};
  CliJson toJson() const;
};

struct CliAccount {
  bool signedIn = false;
  std::string email{};
  std::string store{};
  CliJson toJson() const;
};

struct CliConnectRequest {
  std::optional<std::string> service{};
  std::optional<std::string> protocol{};
  std::optional<std::string> configText{};
  std::optional<std::string> orvixMode{};
  bool wait = false;
};

template <typename Record>
CliJson cliJsonList(const std::vector<Record>& records) {
  CliJson list = CliJson::array();
  for (const Record& record : records) list.push_back(record.toJson());
  return list;
}

}  // namespace tolvan::services
