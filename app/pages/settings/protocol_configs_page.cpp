/*
 * Decides which protocols of a service get a card, fetches their files on request, and exports,
 * copies or opens them. The constructor fixes the list in `entries_`; `loadFiles_` puts fetched
 * versions in `loaded_`, and `shown` prefers those, so `cards`, `files` and `fileByKey` build
 * their results anew from both at each call. `loading_` and `exporting_` name the one load and the
 * one export under way and turn a second away. Calls to the API, exporter, clipboard and snack
 * bars go through the ports, and `openProtocolConfigsPage` keeps the model alive while its page is
 * open.
 */
#include "app/pages/settings/protocol_configs_page.h"

#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QUrl>
#include <algorithm>

#include "app/features/assistant/qel_navigation.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/outbound_links.h"
#include "app/services/service_protocol_status.h"
#include "app/services/vpn_protocol/config_import_text.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/utils/my_navigator.h"
#include "app/widgets/snack_bars.h"

namespace tolvan::app {

using services::MyAPI;
using vpn::VPNProtocolFactory;
using vpn::VPNProtocolType;

namespace {

// The names go into the `config_exported` event and complete the translation key
// "artifact_export_…", so changing one changes both.
std::string exportStatusName(services::ArtifactExportStatus status) {
  switch (status) {
    case services::ArtifactExportStatus::completed: return "completed";
    case services::ArtifactExportStatus::cancelled: return "cancelled";
    case services::ArtifactExportStatus::unavailable: return "unavailable";
    case services::ArtifactExportStatus::invalid: return "invalid";
  }
  // Reached by a value that is none of the enumerators; it is reported like an export that
  // couldn't run.
  return "unavailable";
}

// Has the form "wireguard/peer1.conf". `exportFile_` reads the protocol back as the part before
// the first "/", so the identifier must stay in front and hold no slash itself.
QString fileKey(const std::string& identifier, const models::ProtocolArtifact& artifact) {
  return QString::fromStdString(identifier + "/" +
                                models::ProtocolArtifact::sanitizedFileName(artifact.fileName()));
}

}  // namespace

// Works in four steps: keep the protocols the service allows, add WireGuard from the service's own
// config if it is absent, drop entries that can offer no file, then sort for display. The order
// matters, since the added entry must pass the file check and the sort too.
std::vector<models::ServiceProtocol> serviceProtocolsWithFiles(const models::ActiveService& service) {
  std::vector<models::ServiceProtocol> entries;
  for (const auto& entry : service.protocols)
    if (service.allowsVpnProtocol(entry.identifier())) entries.push_back(entry);
  const bool hasWireGuard = std::any_of(entries.begin(), entries.end(), [](const auto& e) {
    return VPNProtocolFactory::typeFromServiceProtocol(e) == VPNProtocolType::wireguard;
  });
  // A shared service gets no such entry, and neither does one whose own config doesn't decode to a
  // valid WireGuard config.
  if (!service.isSharedVpn() && !hasWireGuard &&
      VPNProtocolFactory::isValidWireGuardConfig(
          VPNProtocolFactory::decodeBase64ToString(service.configBase64))) {
    models::ServiceProtocol wireguard;
    wireguard.name = "wireguard";
    // Stored still in Base64, as the service holds it. The dereference counts on an unset config
    // failing the validity test above.
    wireguard.artefacts["peer1_conf"] = *service.configBase64;
    entries.push_back(std::move(wireguard));
  }
  std::vector<std::pair<VPNProtocolType, models::ServiceProtocol>> kept;
  for (auto& entry : entries) {
    const auto type = VPNProtocolFactory::typeFromServiceProtocol(entry);
    if (!type || *type == VPNProtocolType::tolvanOrvix) continue;
    // An entry without file contents stays if the service names kinds for it: its card then offers
    // the button that loads them. With neither kinds nor exportable files there would be nothing
    // to show.
    if (entry.artefactKinds.empty() &&
        VPNProtocolFactory::exportableArtifactsForProtocol(entry, *type).empty())
      continue;
    kept.emplace_back(*type, std::move(entry));
  }
  // Stable, so protocols that compare equal keep the order the service lists them in.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return VPNProtocolFactory::compareProtocolsForDisplay(a.first, b.first) < 0;
  });
  std::vector<models::ServiceProtocol> out;
  for (auto& [type, entry] : kept) out.push_back(std::move(entry));
  return out;
}

QString protocolFileLabelKey(const std::string& kind) {
  if (kind == "client_png") return QStringLiteral("protocol_file_qr");
  if (kind == "client_url_txt" || kind == "client_key_txt" || kind == "return_txt")
    return QStringLiteral("protocol_file_link");
  if (kind == "credentials_json") return QStringLiteral("protocol_file_credentials");
  if (kind == "ca_certificate" || kind == "ca_cert" || kind == "ca_crt")
    return QStringLiteral("protocol_file_certificate");
  if (kind == "mobileconfig" || kind == "client_mobileconfig")
    return QStringLiteral("protocol_file_mobileconfig");
  // Any kind not named above, including one added later, is labelled as a plain config.
  return QStringLiteral("protocol_file_config");
}

// "peer1.conf" gives "CONF"; a name without a dot is shown whole, so "readme" gives "README".
QString protocolFileSubtitle(const std::string& sanitizedName) {
  const QString name = QString::fromStdString(sanitizedName);
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return (dot < 0 ? name : name.mid(dot + 1)).toUpper();
}

namespace {
// Owns its link and uses no model, so it can finish and report a refusal after the page has
// closed.
async::Task<> openConfigLinkOrSay(QUrl link) {
  const bool opened = co_await openExternally(std::move(link));
  if (opened) co_return;
  SnackBars::instance().show(app::tr(QStringLiteral("config_open_failed")),
                             QStringLiteral("operation_failed"),
                             QStringLiteral("operation_failed"), QStringLiteral("error"));
}
}  // namespace

ProtocolConfigsPorts ProtocolConfigsPorts::real(services::ProtocolArtifactExporter exporter) {
  ProtocolConfigsPorts ports;
  ports.catalog = [] { return MyAPI::getProtocolCatalog(); };
  ports.configuration = [](models::ActiveService service, QString protocol) {
    return MyAPI::getServiceConfiguration(std::move(service), std::move(protocol), nullptr, true);
  };
  // The exporter is captured by value, so the ports don't depend on the caller's object.
  ports.exportArtifacts = [exporter](std::vector<models::ProtocolArtifact> artifacts) {
    return exporter.exportArtifacts(std::move(artifacts));
  };
  ports.accountRevision = [] { return MyAPI::accountRevision().value(); };
  ports.event = [](std::string name, nlohmann::ordered_json props) {
    services::AppActionEvents::send(name, std::move(props));
  };
  ports.snack = [](QString text, QString reason, QString severity) {
    SnackBars::instance().show(text, reason, reason, severity);
  };
  ports.copyText = [](QString text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // A missing clipboard is reported as false, which `copyConfig` turns into its error message.
    if (!clipboard) return false;
    clipboard->setText(text);
    return true;
  };
  // The link passed configImportUri: one of the proxy schemes, no blanks. The
  // opener's verdict comes later; a refusal is said then.
  ports.openLink = [](QUrl link) {
    async::detach(openConfigLinkOrSay(std::move(link)));
    // True means handed over, not opened. It keeps `openConfigLink` from showing an error that
    // `openConfigLinkOrSay` may show later.
    return true;
  };
  ports.ipFamily.fetch = [](QString id) { return MyAPI::getIpFamily(std::move(id)); };
  ports.ipFamily.update = [](QString id, bool ipv4, bool ipv6) {
    return MyAPI::setIpFamily(std::move(id), ipv4, ipv6);
  };
  ports.ipFamily.sleep = [](std::chrono::milliseconds d) { return MyVPN::sleep(d); };
  ports.ipFamily.reconnect = [](std::string id) {
    // Detached, so the caller gets neither a result nor a wait for the reconnect.
    async::detach(MyVPN::reconnectIfActive(std::move(id), ReconnectOptions{}));
  };
  ports.ipFamily.recordSetting = [](std::string setting, bool value, std::string id) {
    services::AppActionEvents::setting(setting, value, std::nullopt, id);
  };
  return ports;
}

ProtocolConfigsPageModel::ProtocolConfigsPageModel(models::ActiveService service,
                                                   ProtocolConfigsPorts ports, QObject* parent)
    : QObject(parent), service_(std::move(service)), ports_(std::move(ports)) {
  entries_ = serviceProtocolsWithFiles(service_);
  // Without an id there is nothing to ask the API about, and a shared service has no such section.
  // `ipFamily_` is then null, which `start` checks.
  if (!service_.id.empty() && !service_.isSharedVpn()) {
    ipFamily_ = std::make_unique<IpFamilySectionModel>(QString::fromStdString(service_.id), false,
                                                       ports_.ipFamily, 60, std::chrono::seconds(3));
    // The `unique_ptr` owns the section. Without this mark the QML engine could take ownership of
    // the object once it is handed over and delete it a second time.
    QQmlEngine::setObjectOwnership(ipFamily_.get(), QQmlEngine::CppOwnership);
  }
}

// Clears the flag that waiting coroutines share through their own pointer, which outlives the
// model.
ProtocolConfigsPageModel::~ProtocolConfigsPageModel() {
  *life_ = false;
}

QString ProtocolConfigsPageModel::description() const {
  return app::tr(shared() ? QStringLiteral("shared_vpn_config_description")
                          : QStringLiteral("protocol_files_description"));
}

// An empty list means files still to come for an ordinary service, but not for a shared one.
bool ProtocolConfigsPageModel::preparing() const {
  return entries_.empty() && !shared();
}

// A fetched entry replaces the listed one as a whole; the two are not merged. Before a load, the
// listed entry is returned.
models::ServiceProtocol ProtocolConfigsPageModel::shown(const models::ServiceProtocol& entry) const {
  const auto it = loaded_.find(entry.identifier());
  return it == loaded_.end() ? entry : it->second;
}

std::vector<ProtocolConfigsPageModel::File> ProtocolConfigsPageModel::files(
    const models::ServiceProtocol& entry) const {
  const models::ServiceProtocol show = shown(entry);
  const auto type = VPNProtocolFactory::typeFromServiceProtocol(show);
  std::vector<File> out;
  if (!type) return out;
  // The braces evaluate left to right, so the key is built from the artifact before the artifact
  // is moved away. The key takes the listed entry's identifier, under which `shown` also looked up
  // the fetched version.
  for (auto& artifact : VPNProtocolFactory::exportableArtifactsForProtocol(show, *type))
    out.push_back({fileKey(entry.identifier(), artifact), std::move(artifact)});
  return out;
}

// Keys aren't stored anywhere: the files are rebuilt and compared, and the first match is returned
// as a copy. A key whose file is no longer offered gives nothing.
std::optional<ProtocolConfigsPageModel::File> ProtocolConfigsPageModel::fileByKey(
    const QString& key) const {
  for (const auto& entry : entries_)
    for (auto& file : files(entry))
      if (file.key == key) return file;
  return std::nullopt;
}

QVariantList ProtocolConfigsPageModel::cards() const {
  QVariantList out;
  for (const auto& entry : entries_) {
    const QString id = QString::fromStdString(entry.identifier());
    const models::ServiceProtocol show = shown(entry);
    const auto type = VPNProtocolFactory::typeFromServiceProtocol(show);
    // The type is taken from the fetched version where there is one, so a card disappears if that
    // version has a type the factory doesn't know.
    if (!type) continue;
    QVariantList rows;
    for (const auto& file : files(entry)) {
      // Text that can't be imported is passed to the page as an empty string, not left out of the
      // map.
      const auto text = vpn::configImportText(file.artifact);
      const QString sanitized = QString::fromStdString(
          models::ProtocolArtifact::sanitizedFileName(file.artifact.fileName()));
      rows.push_back(QVariantMap{
          {"key", file.key},
          {"kind", QString::fromStdString(file.artifact.kind())},
          {"label", app::tr(protocolFileLabelKey(file.artifact.kind()))},
          {"subtitle", protocolFileSubtitle(sanitized.toStdString())},
          {"exporting", exporting_ == file.key},
          {"importText", text ? QString::fromStdString(*text) : QString()},
      });
    }
    // `filesButton` needs kinds named by the listed entry and no fetched version yet, so it goes
    // away after a load even if that brought no files. `ready` is judged on the version shown.
    // `loading` is false for each card while `loading_` is unset, as an empty optional equals no
    // string.
    out.push_back(QVariantMap{
        {"id", id},
        {"title", QString::fromStdString(vpn::displayName(*type))},
        {"ready", services::serviceProtocolStatus(service_, *type, show) ==
                      services::ServiceProtocolStatus::ready},
        {"filesButton", !entry.artefactKinds.empty() && !loaded_.count(entry.identifier())},
        {"loading", loading_ == id},
        {"files", rows},
    });
  }
  return out;
}

// Depends on `availableIds_`, so the result can change when `loadCatalog_` has its answer and
// signals.
QVariantList ProtocolConfigsPageModel::reinstallCards() const {
  QVariantList out;
  for (const auto type : services::reinstallRequiredProtocols(service_, availableIds_))
    out.push_back(QVariantMap{{"id", QString::fromStdString(vpn::backendName(type))},
                              {"title", QString::fromStdString(vpn::displayName(type))}});
  return out;
}

// The two loads run independently; neither waits for the other or holds back the cards, which come
// from the constructor.
void ProtocolConfigsPageModel::start() {
  if (ipFamily_) ipFamily_->load();
  async::detach(loadCatalog_());
}

async::Task<> ProtocolConfigsPageModel::loadCatalog_() {
  auto life = life_;
  auto reading = ports_.catalog();
  const auto result = co_await std::move(reading);
  // A failed catalog read is silent and leaves the ids as they were. An answer without data is no
  // failure: it goes on below with an empty list of definitions.
  if (!*life || result.message) co_return;
  availableIds_ = models::catalogAvailableIds(
      result.data ? result.data->canonicalProtocols() : std::vector<models::VpnProtocolDefinition>{});
  Q_EMIT changed();
}

void ProtocolConfigsPageModel::loadFiles(const QString& identifier) {
  async::detach(loadFiles_(identifier));
}

async::Task<> ProtocolConfigsPageModel::loadFiles_(QString identifier) {
  // One load at a time for the whole page: a request for another protocol meanwhile is dropped,
  // not queued.
  if (loading_) co_return;
  auto life = life_;
  loading_ = identifier;
  Q_EMIT changed();
  // Taken before the request so that it can be compared with the value after it: 4 before and 5
  // after means the account changed and the answer is discarded. `loading_` then stays set, so
  // this page starts no further load.
  const int revision = ports_.accountRevision();
  auto reading = ports_.configuration(service_, identifier);
  const auto result = co_await std::move(reading);
  ports_.event("config_files_requested", {{"service_id", service_.id},
                                          {"protocol", identifier.toStdString()},
                                          {"ok", !result.message.has_value()}});
  // After an account change the answer is not this page's: the marker stays.
  if (!*life || ports_.accountRevision() != revision) co_return;
  loading_.reset();
  // Stores each protocol in the answer, not just the one asked for, so one load can fill several
  // cards and remove their buttons. A later answer overwrites an earlier one for the same
  // identifier.
  if (!result.message && result.data)
    for (const auto& entry : result.data->protocols) loaded_[entry.identifier()] = entry;
  Q_EMIT changed();
  if (result.message) ports_.snack(*result.message, QStringLiteral("operation_failed"), QStringLiteral("error"));
}

void ProtocolConfigsPageModel::exportFile(const QString& key) {
  async::detach(exportFile_(key));
}

async::Task<> ProtocolConfigsPageModel::exportFile_(QString key) {
  if (exporting_) co_return;
  // A copy, so the export keeps its file even if a load replaces the entry in `loaded_` meanwhile.
  const auto file = fileByKey(key);
  if (!file) co_return;
  auto life = life_;
  exporting_ = key;
  Q_EMIT changed();
  // Starts as unavailable, so an exporter that throws is reported the same way as one that
  // couldn't run.
  services::ArtifactExportResult outcome{services::ArtifactExportStatus::unavailable, 0};
  try {
    auto saving = ports_.exportArtifacts({file->artifact});
    outcome = co_await std::move(saving);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[protocol files] export failed: ") << e.what();
  }
  const std::string status = exportStatusName(outcome.status);
  ports_.event("config_exported", {{"service_id", service_.id},
                                   {"protocol", key.section(QLatin1Char('/'), 0, 0).toStdString()},
                                   {"kind", file->artifact.kind()},
                                   {"status", status}});
  if (!*life) co_return;
  exporting_.reset();
  Q_EMIT changed();
  const QString reason = QString::fromStdString("artifact_export_" + status);
  // A cancelled export is told as information, not as an error. The same string, such as
  // "artifact_export_cancelled", serves as translation key and as the message's reason.
  const bool fine = outcome.status == services::ArtifactExportStatus::completed ||
                    outcome.status == services::ArtifactExportStatus::cancelled;
  ports_.snack(app::tr(reason), reason, fine ? QStringLiteral("info") : QStringLiteral("error"));
}

// A port that returns false and one that throws end in the same message; the result tells the
// caller whether the text was copied.
bool ProtocolConfigsPageModel::copyConfig(const QString& text) {
  bool copied = false;
  try {
    copied = ports_.copyText(text);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[protocol files] copy failed: ") << e.what();
  }
  if (!copied)
    ports_.snack(app::tr(QStringLiteral("config_copy_failed")), QStringLiteral("operation_failed"),
                 QStringLiteral("error"));
  return copied;
}

bool ProtocolConfigsPageModel::isShareLink(const QString& text) {
  return vpn::configImportUri(text.toStdString()).has_value();
}

// Text that isn't a share link doesn't reach the opener. That case, a refusal by the port and an
// exception all leave `opened` false and share one message.
void ProtocolConfigsPageModel::openConfigLink(const QString& text) {
  bool opened = false;
  if (isShareLink(text)) {
    try {
      // Strict mode makes a malformed link an invalid URL, where the default mode would try to
      // repair it.
      opened = ports_.openLink(QUrl(text, QUrl::StrictMode));
    } catch (const std::exception& e) {
      qDebug().noquote() << QStringLiteral("[protocol files] open failed: ") << e.what();
    }
  }
  if (!opened)
    ports_.snack(app::tr(QStringLiteral("config_open_failed")), QStringLiteral("operation_failed"),
                 QStringLiteral("error"));
}

async::Task<> openProtocolConfigsPage(models::ActiveService service,
                                      services::ProtocolArtifactExporter exporter) {
  // Without a navigator there is nowhere to show the page, so the call ends before a model is
  // built.
  NavigatorState* navigator = qelNavigatorKey().currentState();
  if (!navigator) co_return;
  auto model = std::make_shared<ProtocolConfigsPageModel>(std::move(service),
                                                          ProtocolConfigsPorts::real(exporter));
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  // The page gets a bare pointer; the `shared_ptr` in this coroutine is the owner, which is why
  // the push is awaited and not detached.
  PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/ProtocolConfigsPage.qml")),
                {{"model", QVariant::fromValue<QObject*>(model.get())}}};
  // The model is held until the page closes.
  co_await MyNavigator::pushToRight(navigator, QStringLiteral("Protocol configuration files"),
                                    std::move(page));
}

}  // namespace tolvan::app
