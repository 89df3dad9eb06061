#pragma once

// One service's client configuration files, protocol by protocol, to save
// through the window program's dialog or to take into another VPN client; dimmed
// cards for protocols only a reinstall brings. Nothing here is imported into
// this program.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/active_services.h"
#include "app/services/data_or_failure.h"
#include "app/services/protocol_artifact_exporter.h"
#include "app/services/vpn_protocol_catalog.h"
#include "app/widgets/settings/ip_family_section.h"
#include "platform/async/task.h"

namespace tolvan::app {

// The service's protocols that have files, in display order; a WireGuard
// configuration carried only as the service's config_base64 gets a card of
// its own. The core protocol has no files.
std::vector<models::ServiceProtocol> serviceProtocolsWithFiles(const models::ActiveService& service);
// The label key of a file by its artifact kind.
QString protocolFileLabelKey(const std::string& kind);
// The sanitized name's part after its last "." in capitals, or the whole name.
QString protocolFileSubtitle(const std::string& sanitizedName);

struct ProtocolConfigsPorts {
  std::function<async::Task<services::DataOrFailure<models::VpnProtocolCatalog>>()> catalog;
  // The service's configuration with every artifact of `protocol`, QR images too.
  std::function<async::Task<services::DataOrFailure<models::ActiveService>>(
      models::ActiveService, QString protocol)>
      configuration;
  std::function<async::Task<services::ArtifactExportResult>(std::vector<models::ProtocolArtifact>)>
      exportArtifacts;
  std::function<int()> accountRevision;
  std::function<void(std::string name, nlohmann::ordered_json props)> event;
  std::function<void(QString text, QString reason, QString severity)> snack;
  // Plain text to the clipboard; false when it could not be placed.
  std::function<bool(QString)> copyText;
  // A share link to the system's handler of its scheme.
  std::function<bool(QUrl)> openLink;
  IpFamilyPorts ipFamily;
  static ProtocolConfigsPorts real(services::ProtocolArtifactExporter exporter = {});
};

class ProtocolConfigsPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString description READ description CONSTANT)
  Q_PROPERTY(bool shared READ shared CONSTANT)
  // No protocol has files yet (not for a shared service).
  Q_PROPERTY(bool preparing READ preparing CONSTANT)
  // Null for a shared service or one without an id.
  Q_PROPERTY(QObject* ipFamily READ ipFamily CONSTANT)
  // [{id, title, ready, filesButton, loading, files: [{key, label, subtitle,
  // exporting, importText, importLink}]}]
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  // [{id, title}]
  Q_PROPERTY(QVariantList reinstallCards READ reinstallCards NOTIFY changed)
  Q_PROPERTY(bool loadingAny READ loadingAny NOTIFY changed)
  Q_PROPERTY(bool exportingAny READ exportingAny NOTIFY changed)

 public:
  ProtocolConfigsPageModel(models::ActiveService service, ProtocolConfigsPorts ports,
                           QObject* parent = nullptr);
  ~ProtocolConfigsPageModel() override;

  QString description() const;
  bool shared() const { return service_.isSharedVpn(); }
  bool preparing() const;
  QObject* ipFamily() const { return ipFamily_.get(); }
  QVariantList cards() const;
  QVariantList reinstallCards() const;
  bool loadingAny() const { return loading_.has_value(); }
  bool exportingAny() const { return exporting_.has_value(); }

  Q_INVOKABLE void start();
  async::Task<> loadCatalog_();
  Q_INVOKABLE void loadFiles(const QString& identifier);
  async::Task<> loadFiles_(QString identifier);
  Q_INVOKABLE void exportFile(const QString& key);
  async::Task<> exportFile_(QString key);
  // The configuration text to the clipboard; false (with a snack bar) on failure.
  Q_INVOKABLE bool copyConfig(const QString& text);
  Q_INVOKABLE void openConfigLink(const QString& text);
  // Whether a text is a share link another client opens.
  Q_INVOKABLE static bool isShareLink(const QString& text);

 Q_SIGNALS:
  void changed();

 private:
  struct File {
    QString key;
    models::ProtocolArtifact artifact;
  };
  models::ServiceProtocol shown(const models::ServiceProtocol& entry) const;
  std::vector<File> files(const models::ServiceProtocol& entry) const;
  std::optional<File> fileByKey(const QString& key) const;

  models::ActiveService service_;
  ProtocolConfigsPorts ports_;
  std::vector<models::ServiceProtocol> entries_;
  std::map<std::string, models::ServiceProtocol> loaded_;
  std::optional<QString> loading_;
  std::optional<QString> exporting_;
  std::set<std::string> availableIds_;
  std::unique_ptr<IpFamilySectionModel> ipFamily_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

// Pushes the page of `service` as "Protocol configuration files".
async::Task<> openProtocolConfigsPage(models::ActiveService service,
                                      services::ProtocolArtifactExporter exporter);

}  // namespace tolvan::app
