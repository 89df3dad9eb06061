/*
 * Supplies the addresses that the checks contact. The built-in set is overlaid once with the
 * deployment's JSON, entry by entry, and the merged set is then shared for the life of the
 * process. An entry that is malformed or not https leaves the default in its place, so a bad text
 * cannot empty the set. Tests can put a whole set in front of the shared one. The local site is
 * chosen per call, from the server's own address or from the country.
 */
#include "app/features/nopay/checks/nopay_check_targets.h"

#include <nlohmann/json.hpp>

#include "app/services/api_deployment.h"

namespace tolvan::nopay {

namespace {
// A static inside a function is built on first use, so it does not depend on the order in which
// globals are initialised.
std::optional<NopayCheckTargets>& testing() {
  static std::optional<NopayCheckTargets> t;
  return t;
}
}  // namespace

// The https rule for both the deployment's entries and an address sent by the server.
bool NopayCheckTargets::isHttpsWithHost(const QUrl& url) {
  return url.isValid() && url.scheme() == u"https" && !url.host().isEmpty();
}

NopayCheckTargets NopayCheckTargets::defaults() {
  NopayCheckTargets t;
  t.foreign = {QUrl("https://www.google.com/generate_204"), QUrl("https://cp.cloudflare.com/"),
               QUrl("https://www.wikipedia.org/")};
  t.video = QUrl("https://www.youtube.com/");
  t.social = QUrl("https://www.instagram.com/");
  t.messenger = QUrl("https://web.telegram.org/");
  t.speed = QUrl("https://speed.cloudflare.com/__down?bytes=3000000");
  const std::pair<const char*, const char*> local[] = {
      {"RU", "https://yandex.ru/"},
      {"BY", "https://www.onliner.by/"},
      {"KZ", "https://kaspi.kz/"},
      {"UZ", "https://kun.uz/"},
      {"KG", "https://24.kg/"},
      {"AM", "https://news.am/"},
      {"GE", "https://www.interpressnews.ge/"},
      {"AZ", "https://report.az/"},
      {"UA", "https://www.ukr.net/"},
      {"MD", "https://point.md/"},
      {"CY", "https://cyprus-mail.com/"},
      {"GR", "https://www.in.gr/"},
      {"DE", "https://www.spiegel.de/"},
      {"GB", "https://www.bbc.co.uk/"},
      {"FR", "https://www.lemonde.fr/"},
      {"IT", "https://www.repubblica.it/"},
      {"ES", "https://elpais.com/"},
      {"NL", "https://nos.nl/"},
      {"PL", "https://www.onet.pl/"},
      {"US", "https://www.cnn.com/"},
      {"TR", "https://www.hurriyet.com.tr/"},
      {"AE", "https://www.khaleejtimes.com/"},
      {"IL", "https://www.ynet.co.il/"},
      {"IR", "https://www.irna.ir/"},
      {"IN", "https://timesofindia.indiatimes.com/"},
      {"PK", "https://www.dawn.com/"},
      {"ID", "https://www.detik.com/"},
      {"BR", "https://www.uol.com.br/"},
      {"CN", "https://www.baidu.com/"}};
  // The keys must be upper-case, because localDirectFor looks them up that way.
  for (const auto& [code, url] : local) t.localDirect[QString::fromLatin1(code)] = QUrl(url);
  return t;
}

// Works on a copy of base and never throws on bad text. The three kinds of entry merge
// differently: the foreign list is replaced as a whole, the single addresses one by one, and the
// local sites per country.
NopayCheckTargets NopayCheckTargets::over(const NopayCheckTargets& base, const QString& text) {
  NopayCheckTargets t = base;
  if (text.isEmpty()) return t;
  // With exceptions switched off, a parse error gives a discarded value, which is not an object,
  // so the base is returned.
  const auto j = nlohmann::json::parse(text.toStdString(), nullptr, false);
  if (!j.is_object()) return t;
  auto url = [](const nlohmann::json& v) -> std::optional<QUrl> {
    if (!v.is_string()) return std::nullopt;
    const QUrl u(QString::fromStdString(v.get<std::string>()), QUrl::StrictMode);
    return isHttpsWithHost(u) ? std::optional<QUrl>(u) : std::nullopt;
  };
  if (j.contains("foreign") && j["foreign"].is_array()) {
    std::vector<QUrl> list;
    for (const auto& v : j["foreign"])
      if (auto u = url(v)) list.push_back(*u);
    // One usable entry is enough to replace the list: of three entries with one invalid, the other
    // two become the whole list. With none usable the base list stays.
    if (!list.empty()) t.foreign = list;
  }
  for (auto [key, into] : {std::pair{"video", &t.video}, std::pair{"social", &t.social},
                           std::pair{"messenger", &t.messenger}, std::pair{"speed", &t.speed}})
    if (j.contains(key))
      if (auto u = url(j[key])) *into = *u;
  if (j.contains("local_direct") && j["local_direct"].is_object())
    for (const auto& [code, v] : j["local_direct"].items())
      if (auto u = url(v)) t.localDirect[QString::fromStdString(code).toUpper()] = *u;
  return t;
}

const NopayCheckTargets& NopayCheckTargets::current() {
  if (testing()) return *testing();
  // Merged at the first call and kept, so a later change of the deployment's text has no effect.
  static const NopayCheckTargets t =
      over(defaults(), services::ApiDeployment::current().nopayCheckTargets);
  return t;
}

// Passing none brings the shared set back. References obtained from current() while a test set was
// in place should not be kept across this call.
void NopayCheckTargets::setForTesting(std::optional<NopayCheckTargets> targets) {
  testing() = std::move(targets);
}

// The server's address wins if it is https with a host; an unusable one falls through to the
// country instead of failing. None means there is nothing to check for this user.
std::optional<QUrl> NopayCheckTargets::localDirectFor(
    const std::optional<QString>& countryCode, const std::optional<QString>& serverAddress) const {
  if (serverAddress) {
    const QUrl u(serverAddress->trimmed());
    if (isHttpsWithHost(u)) return u;
  }
  if (countryCode) {
    const auto it = localDirect.find(countryCode->toUpper());
    if (it != localDirect.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace tolvan::nopay
