/*
 * Builds starting inputs from links and codes in custom-scheme, https and bare key=value form. The
 * https hosts are read from the current deployment, so those seeds follow its configuration
 * instead of fixed names. Each text is then copied into a byte vector of its own, without a
 * terminating NUL.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <QByteArray>

#include "app/services/api_deployment.h"

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  const auto& d = tolvan::services::ApiDeployment::current();
  const std::string site = d.siteHost.toStdString();
  const std::string letter = d.letterClickHost.toStdString();
  // Unpadded URL-safe base64 lets the JSON sit in a URL fragment with no percent-escapes. The
  // token has 43 characters and the hash 64 hex digits.
  const std::string server =
      QByteArray(R"({"version":1,"provider":"justhost","port":9444,"host":"192.0.2.1",)"
                 R"("token":"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG",)"
                 R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})")
          .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
          .toStdString();
  // One gift code appears grouped, in lower case and without dashes, and a link code has %20 where
  // its dash was. The last link adds user info, a port and an escaped "/..".
  const std::string texts[] = {
      "tolvanvpn://s/abcdefghijklmnopqrstuvwxyz0123456789",
      "https://" + site + "/s/abcdefghijklmnopqrstuvwxyz0123456789",
      "share_token=abcdefghijklmnopqrstuvwxyz0123456789",
      "tolvanvpn://gift/ABCD-EFGH-JKLM-2345",
      "https://www." + site + "/en/gift/abcd-efgh-jklm-2345",
      "gift_code=ABCDEFGHJKLM2345",
      "tolvanvpn://link?code=ABCD-2345",
      "https://" + site + "/link?code=abcd%202345",
      "tolvanvpn://business/join?token=abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG",
      "https://" + site + "/ru/business/join?token=abcdefghijklmnopqrstuvwxyz0123456789_-ABCDE",
      "tolvanvpn://connect#" + server,
      "https://" + site + "/connect#" + server,
      "tolvanconnect://connect#eyJ2ZXJzaW9uIjoxLCJob3N0IjoiMTkyLjAuMi4xIn0",
      "tolvanvpn://free",
      "tolvanvpn://checkout?tab=business&term=12&promo=SPRING",
      "https://" + letter + "/__api/m/t/c/0123456789abcdef0123456789abcdef?t=renew",
      "https://user@" + site + ":8443/s/%2F%2E%2E",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& text : texts) out.emplace_back(text.begin(), text.end());
  return out;
}
