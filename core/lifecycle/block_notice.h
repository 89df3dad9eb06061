#pragma once

// The block-notice configuration a caller hands the core with a start
// reservation: the texts of the notice it may show for blocked sites and
// the selectors that bind it to its owner and to the profile started. The
// core only checks and keeps them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvix::lifecycle {

struct noticeConfiguration {
  std::int64_t Schema = 0;
  std::string Owner, Auth, Payload, Command;
  std::string Service;  // decimal, as given
  std::string Title, Body, Action;
  bool Enabled = false;
  std::string Permission;
};

// Exactly the eleven members, each in its type and rule; none otherwise.
std::optional<noticeConfiguration> decodeNoticeConfiguration(std::string_view raw);
// 1 to `maximum` bytes without control or format characters (a line feed
// only in a body); invalid UTF-8 bytes count as U+FFFD.
bool noticeText(std::string_view value, std::size_t maximum, bool body);
// Exactly `size` characters of 0-9 and a-f.
bool noticeHex(std::string_view value, std::size_t size);

struct noticeEnvelopeFacts {
  std::string payloadSha256;  // lower-case hex of the decoded payload
  std::string routing;        // the "routing" member as raw JSON, or empty
};
// The started envelope's payload hash and routing; none when its payload is
// missing, not base64 or empty.
std::optional<noticeEnvelopeFacts> noticeEnvelope(std::string_view envelope);

}  // namespace orvix::lifecycle
