#pragma once

// Doors: extra API hosts on the service's own domains. The server names them
// in a start answer (with key pins), a DNS TXT record read through public
// DNS-over-HTTPS resolvers adds host names (without pins), and a short
// built-in list completes them. A door is trusted only under strict name and
// URL rules, and a pinned door is reached only when its certificate carries
// exactly the pinned key (nopayPinnedHttpClient).

#include <QDateTime>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/nopay/doors/nopay_door_trust.h"
#include "app/features/nopay/models/nopay_routes.h"
#include "app/features/nopay/models/nopay_words.h"
#include "app/services/http/http_adapter.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

class NopayHttp;
struct NopayHttpResponse;

class NopayDoorPins {
 public:
  void replaceFrom(const std::vector<Door>& doors);
  bool hasPin(const QString& host) const;
  std::optional<QString> pinFor(const QString& host) const;
  bool accepts(const QString& host, const QSslCertificate& certificate) const;
  int length() const { return int(pins_.size()); }
  // Raised whenever the pins change.
  int revision() const { return revision_; }

 private:
  std::map<QString, QString> pins_;
  int revision_ = 0;
};

// An HTTPS transport whose TLS trusts no authority: every certificate goes to
// the pins, so an unpinned host is always refused and a pinned one is let in
// by its key alone.
std::shared_ptr<http::HttpAdapter> nopayPinnedHttpClient(std::shared_ptr<NopayDoorPins> pins);

struct NopayDohResolver {
  QString origin;  // "https://dns.example"
  QString path;    // "/resolve"
};

class NopayDoorTxtResolver {
 public:
  NopayDoorTxtResolver(NopayHttp& http, QString recordName, std::vector<NopayDohResolver> resolvers,
                       std::chrono::milliseconds timeout = std::chrono::seconds(4));
  // The deployment's record name and four resolvers.
  static std::vector<NopayDohResolver> deploymentResolvers();
  // The first non-empty answer of the resolvers, asked all at once.
  async::Task<std::optional<QString>> lookup();
  static std::optional<QString> parseAnswer(const NopayHttpResponse& response);
  const QString& recordName() const { return recordName_; }

 private:
  NopayHttp& http_;
  QString recordName_;
  std::vector<NopayDohResolver> resolvers_;
  std::chrono::milliseconds timeout_;
};

class NopayDoorList {
 public:
  static constexpr const char* kPrefsKey = "nopay_doors_cache";
  using Now = std::function<QDateTime()>;

  explicit NopayDoorList(NopayDoorNames names = NopayDoorNames::fromDeployment(), Now now = {});

  async::Task<> load();
  async::Task<> update(std::vector<Door> doors, NopayDoorsScope scope);
  bool serverGaveDoors() const { return !serverDoors_.empty(); }
  std::vector<Door> doors() const;
  std::vector<Door> fallbackDoors() const;
  bool txtIsStale() const;
  async::Task<> refreshFromDns(NopayDoorTxtResolver& resolver);
  void updateFromTxt(const QString& text);
  std::vector<Door> parseTxt(const QString& text) const;

  NopayDoorsScope scope() const { return scope_; }
  const std::shared_ptr<NopayDoorPins>& pins() const { return pins_; }
  const std::vector<Door>& serverDoors() const { return serverDoors_; }
  const std::vector<Door>& txtDoors() const { return txtDoors_; }
  std::optional<QDateTime> txtTime() const { return txtTime_; }
  const NopayDoorTrust& trust() const { return trust_; }
  // The write in flight, for callers that must see it stored.
  async::Task<> persisted();

 private:
  std::vector<Door> trustedDoors(const QStringList& extraHosts) const;
  QStringList builtInHosts() const;
  void syncPins() { pins_->replaceFrom(doors()); }
  async::Task<> persist();
  QDateTime now() const;

  NopayDoorNames names_;
  NopayDoorTrust trust_;
  Now now_;
  std::vector<Door> serverDoors_;
  std::vector<Door> txtDoors_;
  std::optional<QDateTime> txtTime_;
  std::optional<QDateTime> savedTime_;
  NopayDoorsScope scope_ = NopayDoorsScope::nopay;
  std::int64_t ttl_ = 3600;
  std::shared_ptr<NopayDoorPins> pins_ = std::make_shared<NopayDoorPins>();
};

}  // namespace tolvan::nopay
