#pragma once

// The updater's card on the home screen. It owns no update logic: it follows
// AppUpdater's state, decides whether a card shows (automatic and settings
// checks stay silent until there is something to offer, a tray check shows
// its progress and answer), wires the card's taps to the updater, remembers
// what the user closed and records the update prompt events.

#include <QObject>
#include <QSet>

#include "app/widgets/update/update_status_card.h"

namespace tolvan::app {

class UpdateBannerModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool cardShown READ cardShown NOTIFY changed)
  Q_PROPERTY(tolvan::app::UpdateStatusCardModel* card READ card CONSTANT)

 public:
  // `updater`: none takes AppUpdater::instance(); `installedVersion` the running client version.
  explicit UpdateBannerModel(QObject* parent = nullptr);
  UpdateBannerModel(AppUpdater* updater, std::function<QString()> installedVersion, bool tvMode,
                    QObject* parent = nullptr);
  ~UpdateBannerModel() override;

  bool cardShown() const { return cardShown_; }
  UpdateStatusCardModel* card() { return &card_; }
  // Whether a card shows for `state` (before the user closed anything).
  bool visibleFor(const UpdateState& state) const;
  Q_INVOKABLE void closeCard();

 Q_SIGNALS:
  void changed();

 private:
  void onState();
  void rebuild();
  QString stepKey(const UpdateState& state) const;
  nlohmann::ordered_json promptProperties(const UpdateState& state) const;

  AppUpdater* updater_;
  std::function<QString()> installedVersion_;
  bool tv_ = false;
  int listener_ = 0;
  QSet<QString> dismissed_;
  std::optional<QString> closedStep_;
  std::optional<QString> promptedVersion_;
  bool cardShown_ = false;
  UpdateStatusCardModel card_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
