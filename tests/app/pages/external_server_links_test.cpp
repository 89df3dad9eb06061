// The external-server link intake: the exact link shape it accepts, and the
// pending payload kept in memory and in the secure store.

#include <gtest/gtest.h>

#include "app/services/external_server_links.h"
#include "platform/async/wait.h"
#include "tests/app/pages/pages_backend.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using tolvan::testing::importLink;
using testing::importObject;
using tolvan::testing::importPayload;
using tolvan::testing::payloadOf;

// Checks the link parser on plain strings, then the host reader, then the pending payload's life
// in a memory-backed secure store. The parser answers a bad link with an empty optional, while the
// host reader throws on a bad payload, so callers handle the two differently. The store test works
// on the shared ExternalServerLinks instance, and its steps build on each other: the order of
// consider, reset and clear gives the announcement count checked near the end.
TEST(ExternalServerLinks, AcceptsOnlyTheExactLinkShape) {
  const QString p = importPayload();
  // The accepted variants: with or without www, any letter case in the host, surrounding
  // whitespace, and two custom schemes. Each must return the fragment unchanged.
  for (const QString& link :
       {"https://tolvanvpn.com/connect#" + p, "https://www.tolvanvpn.com/connect#" + p,
        "  https://TolvanVPN.com/connect#" + p + "\n", "tolvanvpn://connect#" + p,
        "tolvanconnect://connect#" + p}) {
    EXPECT_EQ(ExternalServerLinks::payloadFromText(link), p) << link.toStdString();
  }
  // Drops one key from an otherwise valid object, so a refusal can be put down to that key alone.
  auto without = [](const char* key) {
    auto o = importObject();
    o.erase(key);
    return payloadOf(o);
  };
  // Adds a key or replaces its value. With "extra" the six-key object grows to seven; with "port"
  // it stays at six and one value is wrong.
  auto with = [](const char* key, nlohmann::json value) {
    auto o = importObject();
    o[key] = value;
    return payloadOf(o);
  };
  // Each row breaks one rule, and why is printed when a row is accepted by mistake. The strictness
  // reaches details such as an empty query, an explicit :443 and a trailing slash.
  const struct {
    const char* why;
    QString link;
  } refused[] = {
      {"query", "https://tolvanvpn.com/connect?x=1#" + p},
      {"empty query", "https://tolvanvpn.com/connect?#" + p},
      {"port", "https://tolvanvpn.com:443/connect#" + p},
      {"user info", "https://me@tolvanvpn.com/connect#" + p},
      {"other host", "https://tolvanvpn.com.evil.test/connect#" + p},
      {"other path", "https://tolvanvpn.com/connect/#" + p},
      {"http", "http://tolvanvpn.com/connect#" + p},
      {"custom scheme with a path", "tolvanvpn://connect/x#" + p},
      {"custom scheme, other host", "tolvanvpn://join#" + p},
      {"no fragment", "https://tolvanvpn.com/connect"},
      {"padding in the fragment", "https://tolvanvpn.com/connect#" + p + "="},
      {"not base64 JSON", "https://tolvanvpn.com/connect#bm90IGpzb24"},
      {"a seventh key", importLink(with("extra", 1))},
      {"a missing key", importLink(without("sha256"))},
      {"version as text", importLink(with("version", "1"))},
      {"other provider", importLink(with("provider", "other"))},
      {"other port", importLink(with("port", 22))},
      {"capital hex", importLink(with("sha256", std::string(64, 'A')))},
      {"host with a newline", importLink(with("host", "203.0.113.7\n"))},
      {"host not dotted", importLink(with("host", "example.test"))},
      {"short token", importLink(with("token", std::string(42, 'T')))},
      {"array payload", importLink(payloadOf(nlohmann::json::array({1, 2})))},
      {"byte order mark",
       importLink(QString::fromLatin1(
           ("\xEF\xBB\xBF" + QByteArray::fromStdString(importObject().dump()))
               .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)))},
  };
  for (const auto& c : refused)
    EXPECT_EQ(ExternalServerLinks::payloadFromText(c.link), std::nullopt) << c.why;

  // The length limit counts the text before trimming.
  const QString padded = importLink() + QString(1801 - importLink().size(), ' ');
  // The text is exactly 1801 characters and would be valid once trimmed, so its length alone
  // refuses it. One space fewer gives 1800, which is accepted, so the limit is inclusive.
  EXPECT_EQ(ExternalServerLinks::payloadFromText(padded), std::nullopt);
  EXPECT_EQ(ExternalServerLinks::payloadFromText(padded.chopped(1)), p);
}

TEST(ExternalServerLinks, HostOfAPayload) {
  EXPECT_EQ(ExternalServerLinks::host(importPayload("198.51.100.20")), "198.51.100.20");
  // Text that does not decode and a host that is not a string raise the same exception type.
  EXPECT_THROW(ExternalServerLinks::host("!!"), std::invalid_argument);
  EXPECT_THROW(ExternalServerLinks::host(payloadOf({{"host", 7}})), std::invalid_argument);
}

TEST(ExternalServerLinks, PendingPayloadLivesInTheSecureStoreUntilCleared) {
  auto secure = std::make_shared<sys::MemorySecureStore>();
  auto& links = ExternalServerLinks::instance();
  // The instance is shared by the process, so it is pointed at a store this test can inspect.
  links.setStoreForTesting(secure);
  int announced = 0;
  // The listener refers to the local counter, so it has to be removed before the test returns; the
  // id is kept for that.
  const int id = links.pendingLink.addListener([&](const auto&) { ++announced; });

  // A refused link returns false and touches neither the store nor the listeners.
  EXPECT_FALSE(waitFor(links.consider("https://tolvanvpn.com/other#" + importPayload())));
  EXPECT_TRUE(secure->values.empty());
  EXPECT_EQ(announced, 0);

  EXPECT_TRUE(waitFor(links.consider(importLink())));
  EXPECT_EQ(secure->values["external_server_pending_v1"], importPayload());
  EXPECT_EQ(links.pendingLink.value(), importPayload());
  EXPECT_EQ(waitFor(links.pending()), importPayload());
  // A new run starts with nothing in memory; the stored payload is still pending.
  links.pendingLink.setValue(std::nullopt);
  // Memory was just emptied, so this value can only come from the store.
  EXPECT_EQ(waitFor(links.pending()), importPayload());

  waitFor(links.clear());
  EXPECT_EQ(links.pendingLink.value(), std::nullopt);
  EXPECT_EQ(waitFor(links.pending()), std::nullopt);
  // The first announcement is the accepted link, the second the reset of the in-memory value.
  // Reading through pending() adds none, and neither does clear(), because the value was already
  // empty by then.
  EXPECT_EQ(announced, 2);

  // A failing store reaches the caller and announces nothing.
  secure->failWrites = true;
  EXPECT_ANY_THROW(waitFor(links.consider(importLink())));
  // Memory is still empty after the failed write, so a link is never shown as pending when it
  // could not be saved.
  EXPECT_EQ(links.pendingLink.value(), std::nullopt);
  links.pendingLink.removeListener(id);
}

}  // namespace
}  // namespace tolvan::services
