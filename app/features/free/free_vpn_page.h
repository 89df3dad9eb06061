#pragma once

// The free VPN page's state: loads the free tier's capabilities, locations,
// saved route and country presets, holds the route form, and connects,
// disconnects, deletes the route and leads to the paid plans. Every step
// re-checks, after each wait, that the page and its account are current.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "app/features/checkout/purchase_entry.h"
#include "app/features/free/free_route_form.h"
#include "app/services/account_request_scope.h"
#include "app/services/free_vpn_connection.h"
#include "app/services/free_vpn_error.h"
#include "platform/async/task.h"

namespace tolvan::app {

class FreeVpnPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString placement READ placement WRITE setPlacement NOTIFY changed)
  // "loading", "signed_out", "load_error", "unavailable" or "form".
  Q_PROPERTY(QString screen READ screen NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // {message, reason} of the load error.
  Q_PROPERTY(QVariantMap loadError READ loadErrorView NOTIFY changed)
  // The unavailable panel: {expired, days, title, reason, route, sharedLabel, seePaidLabel}.
  Q_PROPERTY(QVariantMap unavailable READ unavailableView NOTIFY changed)
  // The form: its texts, choices and enabling.
  Q_PROPERTY(QVariantMap form READ formView NOTIFY changed)
  // The period card, or empty without days left.
  Q_PROPERTY(QVariantMap period READ periodView NOTIFY changed)
  // The upsell card: {shown, top, speed, upsell, trial}.
  Q_PROPERTY(QVariantMap upsellCard READ upsellCardView NOTIFY changed)
  Q_PROPERTY(QVariantMap limits READ limitsView NOTIFY changed)
  // The comparison's rows, without prices.
  Q_PROPERTY(QVariantList comparison READ comparisonRows NOTIFY changed)
  // The bottom bar: {enabled, label, disconnects, problem, reason, actions, notice}.
  Q_PROPERTY(QVariantMap bottom READ bottomView NOTIFY changed)
  Q_PROPERTY(QString domains READ domainsText NOTIFY domainsReset)

 public:
  explicit FreeVpnPageState(QObject* parent = nullptr);
  ~FreeVpnPageState() override;

  // What the page reaches outside itself; each has this program's default.
  struct Ports {
    std::function<async::Task<bool>()> signIn;  // the sign-in page; true once signed in
    // The pre-connect offer: "continue", "personal", "shared", or empty when dismissed.
    std::function<async::Task<QString>(QVariantMap view)> preOffer;
    std::function<async::Task<bool>()> confirmDelete;
    std::function<bool()> canPop;
    std::function<void(QVariant result)> pop;
    std::function<void()> replaceWithFreshPage;  // the same placement, under "FREE VPN"
    std::function<async::Task<>(PurchaseEntry entry, QString source)> openPurchase;
    std::function<void()> openChangeLocation;
    std::function<async::Task<std::optional<models::FreeUpsell>>(models::FreeUpsell)>
        upsellForRoute;
  };
  // Starts the page: the view event and the load. `context` is an item of the page.
  Q_INVOKABLE void start(QQuickItem* context);
  void start(Ports ports);
  Q_INVOKABLE void removed();

  QString placement() const { return placement_; }
  void setPlacement(const QString& placement);
  QString screen() const;
  bool loading() const { return form_.loading; }
  bool busy() const { return busy_; }
  QVariantMap loadErrorView() const;
  QVariantMap unavailableView() const;
  QVariantMap formView() const;
  QVariantMap periodView() const;
  QVariantMap upsellCardView() const;
  QVariantMap limitsView() const;
  QVariantList comparisonRows() const;
  QVariantMap bottomView() const;
  QString domainsText() const { return form_.domains; }

  // --- Editing (each one state update).
  Q_INVOKABLE void chooseHome(const QString& countryCode);
  Q_INVOKABLE void chooseExit(qlonglong cityId);
  Q_INVOKABLE void setEntrySwitch(bool on);
  Q_INVOKABLE void chooseEntry(qlonglong cityId);
  Q_INVOKABLE void setSplit(bool on);
  Q_INVOKABLE void addPreset(const QString& presetId);
  Q_INVOKABLE void removeRule(int index);
  Q_INVOKABLE void setDomains(const QString& text);

  // --- Actions.
  Q_INVOKABLE void primary();
  Q_INVOKABLE void connectTakeover() { async::detach(connect_(true)); }
  Q_INVOKABLE void retryLoad();
  // An action of the problem card above the button.
  Q_INVOKABLE void problemAction(const QString& action);
  Q_INVOKABLE void signIn() { async::detach(signIn_()); }
  Q_INVOKABLE void release() { async::detach(release_()); }
  Q_INVOKABLE void confirmDelete() { async::detach(confirmDeleteVpn_()); }
  // An upsell control by its target ("shared", "trial", "unavailable", ...).
  Q_INVOKABLE void upsell(const QString& control);
  Q_INVOKABLE void openTerms();
  // The application came back to the foreground.
  void resumed();

  async::Task<> load();
  async::Task<> connect_(bool takeover = false);
  async::Task<> release_();
  async::Task<> confirmDeleteVpn_();
  async::Task<> signIn_();
  void upgrade(bool shared, const QString& target);
  void upgradePersonal(const QString& target);
  PurchaseEntry sharedEntry() const;

  const FreeRouteForm& form() const { return form_; }
  FreeRouteForm& formForTesting() { return form_; }
  const std::optional<services::FreeVpnError>& problem() const { return problem_; }
  const std::optional<QString>& notice() const { return notice_; }
  const std::optional<services::FreeVpnError>& loadError() const { return loadError_; }
  bool signedOut() const { return signedOut_; }
  bool current() const;
  bool freeActive() const;
  std::optional<models::FreeUpsell> shownUpsell() const;

 Q_SIGNALS:
  void changed();
  void domainsReset();

 private:
  using Json = nlohmann::json;
  void update();
  void setProblem(std::optional<services::FreeVpnError> error,
                  std::optional<QString> text = std::nullopt);
  void resolveRoute();
  async::Task<services::FreeConnectOutcome> run(std::vector<long long> cities,
                                                models::FreeDomesticPolicy policy,
                                                std::vector<Json> rules, bool takeover,
                                                bool persist);
  async::Task<> followServer(services::FreeVpnError error, bool takeover);
  async::Task<std::optional<Json>> readSaved();
  async::Task<bool> adoptServerConfig(bool revisionOnly);
  void adoptOwnSave();
  void track(const char* name, nlohmann::ordered_json props = nlohmann::ordered_json::object());
  QString ownerNow() const;

  QString placement_;
  Ports ports_;
  QPointer<QQuickItem> context_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  services::ScopePtr scope_;
  bool started_ = false;

  FreeRouteForm form_;
  bool busy_ = false;
  bool signedOut_ = false;
  bool following_ = false;
  bool preOfferShown_ = false;
  std::optional<services::FreeVpnError> loadError_;
  std::optional<services::FreeVpnError> problem_;
  std::optional<QString> problemText_;
  std::optional<QString> notice_;
  std::optional<models::FreeUpsell> routeUpsell_;
  std::optional<models::FreeUpsell> resolvingUpsell_;
  int resolveSeq_ = 0;
  int lifecycleListener_ = -1;
};

}  // namespace tolvan::app
