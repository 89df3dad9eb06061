/*
 * Builds the deployment settings by laying JSON text over a set of base values. read copies the
 * base, replaces what the text names, checks the result and returns either all of it or nothing
 * with the first problem. load does this twice, first with the built-in text over empty settings
 * and then with the file in the given folder over that. current runs load once and keeps the
 * result for the process.
 */
#include "app/services/api_deployment.h"

#include <QDebug>
#include <QFile>
#include <QUrl>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/services/deployment_defaults.h"
#include "common/json/json_decode.h"
#include "common/vpn_protocol/config_lines.h"
#include "platform/sys/module_path.h"

namespace tolvan::services {

namespace {

using Json = nlohmann::json;

// Writes straight into the settings being built and remembers a problem instead of stopping, so
// read must look at `problem` before it returns them.
struct Fields {
  ApiDeployment& d;
  const Json& file;
  QString problem;

  void text(const char* key, QString& into) {
    const auto it = file.find(key);
    // An absent key keeps the base value, while an empty text replaces it; this is how a file can
    // blank a built-in setting.
    if (it == file.end()) return;
    if (!it->is_string()) return fail(key, "is not a text");
    into = QString::fromStdString(it->get<std::string>()).trimmed();
  }
  void list(const char* key, QStringList& into) {
    const auto it = file.find(key);
    if (it == file.end()) return;
    if (!it->is_array()) return fail(key, "is not a list");
    // Collected apart and assigned only when every entry is a text. The result replaces the base
    // list and is not added to it: ["a ", " "] becomes just "a", and [] empties the list.
    QStringList out;
    for (const Json& v : *it) {
      if (!v.is_string()) return fail(key, "holds a value that is not a text");
      const QString s = QString::fromStdString(v.get<std::string>()).trimmed();
      if (!s.isEmpty()) out.append(s);
    }
    into = out;
  }
  // An object of key ids to standard Base64 Ed25519 public keys, kept as its JSON text.
  void keys(const char* key, QString& into) {
    const auto it = file.find(key);
    if (it == file.end()) return;
    if (!it->is_object() || it->empty()) return fail(key, "is not an object of keys");
    for (const auto& [id, v] : it->items()) {
      // Decoding stops at a stray character instead of skipping it. A value that is not a text
      // becomes an empty result, which the 32-byte check below turns down.
      const auto decoded = v.is_string() ? QByteArray::fromBase64Encoding(
                                               QByteArray::fromStdString(v.get<std::string>()),
                                               QByteArray::AbortOnBase64DecodingErrors)
                                         : QByteArray::FromBase64Result{};
      if (id.empty() || !decoded || decoded.decoded.size() != 32)
        return fail(key, "holds a value that is no Base64 Ed25519 key");
    }
    into = QString::fromStdString(it->dump());
  }
  void fail(const char* key, const char* why) {
    // Only the first problem is kept; later checks still run but cannot overwrite it.
    if (problem.isEmpty())
      problem = QStringLiteral("\"%1\" %2").arg(QLatin1String(key), QLatin1String(why));
  }
};

// A pin is the standard Base64 of a 32-byte SHA-256, with or without its padding.
bool isPin(const QString& pin) {
  // 32 bytes take 43 Base64 characters without padding and 44 with it, so a bare 43-character pin
  // gets one "=" before it is decoded.
  QString padded = pin;
  while (padded.size() % 4 != 0) padded += QLatin1Char('=');
  const auto decoded =
      QByteArray::fromBase64Encoding(padded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  return decoded && decoded.decoded.size() == 32 && padded.size() == 44;
}

}  // namespace

std::optional<ApiDeployment> ApiDeployment::read(const QByteArray& text, const ApiDeployment& base,
                                                 QString* error) {
  const Json file = ::orvix::json::DecodeBytes<Json>(text);
  if (file.is_discarded() || !file.is_object()) {
    if (error) *error = QStringLiteral("not a JSON object");
    return std::nullopt;
  }
  // Work is done on a copy, so a refused text leaves the caller's base untouched.
  ApiDeployment d = base;
  Fields f{d, file, {}};
  f.text("primary_api_host", d.primaryApiHost);
  f.text("alternate_api_domain", d.alternateApiDomain);
  f.text("core_web_domain", d.coreWebDomain);
  f.text("site_host", d.siteHost);
  f.list("regional_labels", d.regionalLabels);
  f.list("mirror_pins", d.mirrorPins);
  f.list("api_bases", d.baseOverride);
  f.list("site_bases", d.siteOverride);
  f.list("control_plane_ipv4", d.controlPlaneIpv4);
  f.keys("orvix_trust_roots", d.orvixTrustRoots);
  f.text("support_email", d.supportEmail);
  f.text("support_bot_url", d.supportBotUrl);
  f.text("community_telegram_url", d.communityTelegramUrl);
  f.list("referral_site_domains", d.referralSiteDomains);
  f.text("google_desktop_client_id", d.googleDesktopClientId);
  f.text("primary_api_base", d.primaryApiBase);
  f.text("letter_click_host", d.letterClickHost);
  f.text("nopay_api_domain", d.nopayApiDomain);
  f.list("nopay_door_labels", d.nopayDoorLabels);
  f.text("nopay_txt_name", d.nopayTxtName);
  f.list("nopay_resolvers", d.nopayResolvers);
  // Only the outer type is checked here; the object is kept as compact JSON text and its contents
  // are left to whoever parses it.
  if (const auto it = file.find("nopay_check_targets"); it != file.end()) {
    if (it->is_object())
      d.nopayCheckTargets = QString::fromStdString(it->dump());
    else
      f.fail("nopay_check_targets", "is not an object");
  }
  f.list("check_public_hosts", d.checkPublicHosts);
  f.list("check_trace_addresses", d.checkTraceAddresses);
  f.text("update_bucket_base", d.updateBucketBase);
  f.text("update_mirror_base", d.updateMirrorBase);
  f.text("update_mirror_domain_name", d.updateMirrorDomainName);
  f.text("update_release_key", d.updateReleaseKey);
  f.text("update_release_fingerprint", d.updateReleaseFingerprint);
  // The pairs copy the values as they stand now, so this has to come after the reads above. The
  // checks see the merged settings, base values included.
  for (const auto& [key, base] : {std::pair{"update_bucket_base", d.updateBucketBase},
                                  std::pair{"update_mirror_base", d.updateMirrorBase},
                                  std::pair{"community_telegram_url", d.communityTelegramUrl}}) {
    const QUrl url(base, QUrl::StrictMode);
    // Empty means not set and passes; anything else needs the https scheme and a host.
    if (!base.isEmpty() && (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()))
      f.fail(key, "is no https URL");
  }
  // Groups separated by spaces or lower-case letters fail the check, and with it the whole file;
  // an empty fingerprint passes.
  if (!d.updateReleaseFingerprint.isEmpty() &&
      (d.updateReleaseFingerprint.size() != 40 ||
       !std::all_of(d.updateReleaseFingerprint.begin(), d.updateReleaseFingerprint.end(),
                    [](QChar c) { return c.isDigit() || (c >= 'A' && c <= 'F'); })))
    f.fail("update_release_fingerprint", "is no fingerprint of 40 upper-case hex digits");
  // An address has to be written as a number: a host name or an IPv6 address is refused, here and
  // in the control-plane list below.
  for (const QString& ip : d.checkTraceAddresses)
    if (vpn::config_lines::addressFamily(ip.toStdString()) != 4)
      f.fail("check_trace_addresses", "holds a value that is no IPv4 address");
  for (const QString& ip : d.controlPlaneIpv4)
    if (vpn::config_lines::addressFamily(ip.toStdString()) != 4)
      f.fail("control_plane_ipv4", "holds a value that is no IPv4 address");
  for (const QString& pin : d.mirrorPins)
    if (!isPin(pin)) f.fail("mirror_pins", "holds a value that is no Base64 SHA-256 digest");
  // Tokens travel to these bases: HTTPS only.
  for (const auto& [key, bases] :
       {std::pair{"api_bases", d.baseOverride}, std::pair{"site_bases", d.siteOverride},
        std::pair{"nopay_resolvers", d.nopayResolvers}}) {
    for (const QString& b : bases) {
      // No test for empty values is needed as it was for the single bases, since list() already
      // dropped blank entries. One bad entry refuses the file, even if the others are fine.
      const QUrl url(b, QUrl::StrictMode);
      if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        f.fail(key, "holds a value that is no https URL");
    }
  }
  // An unknown name only brings a warning, so a file with settings this program does not know
  // still loads. A new setting needs its name in this table as well as a read above; without it
  // the value would be applied and yet reported as ignored.
  for (const auto& [key, value] : file.items()) {
    static const char* const known[] = {
        "primary_api_host",         "alternate_api_domain", "core_web_domain",   "site_host",
        "regional_labels",          "mirror_pins",          "api_bases",         "site_bases",
        "control_plane_ipv4",       "orvix_trust_roots",    "support_email",     "support_bot_url",
        "google_desktop_client_id", "primary_api_base",     "letter_click_host", "nopay_api_domain",
        "nopay_door_labels",        "nopay_txt_name",       "nopay_resolvers",
        "nopay_check_targets",      "check_public_hosts",   "check_trace_addresses",
        "update_bucket_base",       "update_mirror_base",   "update_mirror_domain_name",
        "update_release_key",       "update_release_fingerprint", "community_telegram_url",
        "referral_site_domains",
        // The window program's: where the window finds the privileged service.
        "service_socket"};
    if (std::find(std::begin(known), std::end(known), key) == std::end(known))
      qWarning("[DEPLOYMENT] unknown setting \"%s\" ignored", key.c_str());
  }
  // Tested after all checks, so one bad value rejects the entire text and a partly applied set is
  // never returned.
  if (!f.problem.isEmpty()) {
    if (error) *error = f.problem;
    return std::nullopt;
  }
  return d;
}

// Always yields usable settings, since each failure falls back to the built-in ones. A file that
// holds only "api_bases" changes that list and keeps the built-in value for everything else.
ApiDeployment ApiDeployment::load(const QString& folder) {
  QString error;
  // The built-in copy is the shipped file itself, so it always reads.
  const ApiDeployment builtIn = *read(QByteArray(kBuiltInDeployment), ApiDeployment{}, &error);
  if (folder.isEmpty()) return builtIn;
  QFile file(folder + QLatin1Char('/') + kFileName);
  // Having no file is an ordinary case and passes without a warning; one that exists but cannot be
  // read or is refused is logged.
  if (!file.exists()) return builtIn;
  if (!file.open(QIODevice::ReadOnly)) {
    qWarning("[DEPLOYMENT] %s unreadable: %s; built-in settings used", qPrintable(file.fileName()),
             qPrintable(file.errorString()));
    return builtIn;
  }
  // The built-in settings are the base here, not an empty set, which is why the file needs to name
  // only what differs.
  if (auto d = read(file.readAll(), builtIn, &error)) return *d;
  qWarning("[DEPLOYMENT] %s refused: %s; built-in settings used", qPrintable(file.fileName()),
           qPrintable(error));
  return builtIn;
}

ApiDeployment& ApiDeployment::current() {
  // Loaded at the first call and kept, so an edit to the file takes effect at the next start.
  // Callers receive a reference to the one shared object, and a change made through it is seen by
  // all of them. The folder is the one moduleFolder finds for the address of load.
  static ApiDeployment deployment =
      load(sys::moduleFolder(reinterpret_cast<const void*>(&ApiDeployment::load)));
  return deployment;
}

}  // namespace tolvan::services
