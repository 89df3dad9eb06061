/*
 * Gives the payload target JSON for Qel messages and actions, notification payload strings and one
 * encoded push. The target passes each input whole to both its JSON and its payload readers, so no
 * seed needs a leading byte to pick one.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <QByteArray>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // The nested list and its null take the data map beyond flat strings, and the payload inside it
  // is itself a renewal text.
  const std::string push =
      "push_target_v1:" +
      QByteArray(R"({"data":{"payload":"service_renewal:42:autorenew","preferred_term_months":"12",)"
                 R"("category":"renewal","nested":[{"a":[1,2.5,null,true]}]},"title":"T","body":"B"})")
          .toBase64(QByteArray::Base64UrlEncoding)
          .toStdString();
  // The message's action list ends in a bare 7, an entry that is not an object. The expiry times
  // come with and without milliseconds, and the announcement slug has spaces around it.
  const std::string texts[] = {
      R"({"id":"a1","kind":"app_open_screen","title":"Open","description":"d","status":"pending",)"
      R"("requires_confirmation":true,"parameters":{"screen":"settings"},)"
      R"("expires_at":"2026-12-28T10:00:00.000Z","result":null})",
      R"({"id":"m1","role":"assistant","text":"hi","actions":[{"id":"a2","kind":"app_set_protocol",)"
      R"("title":"t","description":"d","status":"pending","requires_confirmation":true,)"
      R"("parameters":{"protocol":"orvix"},"expires_at":"2026-12-28T10:00:00Z"},7]})",
      R"({"error":{"code":"qel_rate_limited"},"detail":"slow down"})",
      "vpn:12345",
      "change_ip:9876543210",
      "service_renewal:42:autorenew",
      "renew:7",
      "agent_confirm:0123456789abcdef0123456789abcdef",
      "agent_confirm_id:17",
      "announcement:  spring-sale ",
      "support_ticket:S1234567",
      "login_approval:ABCD-2345",
      "checkout:business",
      "https://tolvanvpn.com/account/services?change_ip=auto",
      push,
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& text : texts) out.emplace_back(text.begin(), text.end());
  return out;
}
