#pragma once

// The gifts hub: buying a gift (or why no gift can be bought here), opening
// a typed code, and the account's own gifts with what fits each: pay or
// delete an unpaid one, open any. Only the newest load applies its result,
// and only for the account it started for; an account change empties the
// list and loads the new account's.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "app/features/gift/gift_access.h"
#include "app/features/gift/gift_records.h"
#include "platform/async/task.h"

namespace tolvan::app {

class GiftsPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool allowed READ allowed NOTIFY changed)
  Q_PROPERTY(QString listError READ listError NOTIFY changed)
  Q_PROPERTY(QString codeError READ codeError NOTIFY changed)

 public:
  struct Ports {
    std::function<async::Task<bool>()> signIn;
    // The purchase page to buy (its access record and the running store subscription).
    std::function<async::Task<void>(GiftPurchaseAccessRecord access, bool storeSubscriptionTaken)>
        openPurchase;
    std::function<async::Task<void>(Gift gift)> openResume;
    // The ready page; true when it deleted the gift.
    std::function<async::Task<std::optional<bool>>(Gift gift)> openReady;
    std::function<void(QString code)> openRedeem;
    std::function<async::Task<bool>()> confirmDelete;
    std::function<void(QString text)> say;
  };

  explicit GiftsPageState(QObject* parent = nullptr);
  ~GiftsPageState() override;
  void start(Ports ports);

  bool loading() const { return loading_; }
  bool allowed() const { return access_.allowed; }
  GiftPurchaseAvailability availability() const { return access_.availability; }
  const std::vector<Gift>& gifts() const { return gifts_; }
  QString listError() const { return listError_.value_or(QString()); }
  QString codeError() const { return codeError_.value_or(QString()); }
  bool busy(std::int64_t id) const { return busyGifts_.count(id) > 0; }
  bool signedIn() const;

  async::Task<void> load();
  async::Task<void> buy();
  void openCode(const QString& text);
  async::Task<void> openGift(Gift gift);
  async::Task<void> pay(Gift gift);
  async::Task<void> deleteGift(Gift gift);
  void recurringChanged(const Gift& gift);

 Q_SIGNALS:
  void changed();

 private:
  void accountChanged();

  Ports ports_;
  bool loading_ = true;
  GiftPurchaseAccessRecord access_;
  std::vector<Gift> gifts_;
  std::optional<QString> listError_;
  std::optional<QString> codeError_;
  int loadGeneration_ = 0;
  std::set<std::int64_t> busyGifts_;
  int listener_ = 0;
};

}  // namespace tolvan::app
