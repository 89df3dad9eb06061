#pragma once

// The promo entry of a store purchase: a typed code is applied to the store
// product and unlocks a store offer, or, when the code does not fit, lists
// the plans it fits so the owner can switch. Results that come after the
// field closed or the account changed are dropped.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/services/data_or_failure.h"
#include "app/services/store_offer.h"
#include "platform/async/task.h"

namespace tolvan::app {

class StorePromoFieldState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool inputEnabled READ inputEnabled NOTIFY changed)
  Q_PROPERTY(bool applyEnabled READ applyEnabled NOTIFY changed)
  Q_PROPERTY(QString applyText READ applyText NOTIFY changed)
  Q_PROPERTY(QString appliedText READ appliedText NOTIFY changed)
  Q_PROPERTY(QVariantList plans READ plans NOTIFY changed)
  Q_PROPERTY(bool findPlanShown READ findPlanShown NOTIFY changed)
  Q_PROPERTY(QString refusalNote READ refusalNoteText NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  using Json = nlohmann::ordered_json;
  struct Props {
    QString productId;
    QString pricingId;
    std::optional<QString> initialCode;
    std::function<void(const Json& plan)> onPlanPicked;
    std::function<void(const QString& code)> onCodeChanged;
    std::optional<QString> refusalNote;
    std::function<void(const std::optional<services::StoreOffer>&)> onOfferChanged;
    std::function<void(bool pending)> onPendingChanged;
  };
  struct Ports {
    std::function<async::Task<services::DataOrFailure<Json>>(QString code, QString productId)>
        storePromo;
    std::function<async::Task<services::DataOrFailure<std::vector<Json>>>(QString code)> promoPlans;
    std::function<async::Task<>()> reloadCatalogue;
    std::function<std::optional<services::StoreOffer>(QString id, QString basePlan, QString offer)>
        promoOffer;
    std::function<int()> accountRevision;
  };
  static inline const QStringList kPlanSearchCodes{"promo_tariff_ineligible",
                                                    "promo_period_ineligible",
                                                    "promo_cart_unsupported",
                                                    "promo_method_unsupported"};

  // Empty ports take the API client and the store catalogue (pricing id and platform "google").
  explicit StorePromoFieldState(Props props, Ports ports = {}, QObject* parent = nullptr);
  ~StorePromoFieldState() override;

  QString text() const { return text_; }
  bool busy() const { return busy_; }
  bool inputEnabled() const { return !busy_; }
  bool applyEnabled() const;
  QString applyText() const;
  QString appliedText() const;
  // {months, label, index} of each plan the code fits.
  QVariantList plans() const;
  bool findPlanShown() const;
  QString refusalNoteText() const { return props_.refusalNote.value_or(QString()); }
  QString error() const { return error_.value_or(QString()); }
  const std::optional<services::StoreOffer>& appliedOffer() const { return offer_; }

  static QString periodName(const QString& isoPeriod);

  // After the first frame.
  Q_INVOKABLE void start();
  Q_INVOKABLE void edit(const QString& text);
  Q_INVOKABLE void remove();
  Q_INVOKABLE void apply();
  Q_INVOKABLE void findPlan();
  Q_INVOKABLE void pickPlan(int index);
  // A new initial code from the owner.
  void setInitialCode(const std::optional<QString>& code);
  // The field is no longer shown: later results are dropped.
  void close();

  async::Task<> applying();
  async::Task<> searching();

 Q_SIGNALS:
  void changed();

 private:
  QString code() const { return text_.trimmed().toUpper(); }
  bool live(int revision) const;
  void settle();
  async::Task<> loadPlans(int revision);

  Props props_;
  Ports ports_;
  QString text_;
  bool busy_ = false;
  std::optional<QString> error_;
  std::optional<services::StoreOffer> offer_;
  std::vector<Json> plans_;
  std::shared_ptr<bool> shown_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
