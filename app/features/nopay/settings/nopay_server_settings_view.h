#pragma once

// The running test's server settings: where its traffic leaves, until when it
// runs, and its three route switches (local direct, the pair entry, IPv6),
// with the way to the change-location page. While one switch runs, the cards
// and the change-location button that would start a second route switch are
// disabled, so two answers never race to bring the tunnel up.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

// What the page holds while its switches run.
struct NopaySettingsBusy {
  bool direct = false;
  bool ipv6 = false;
  std::optional<bool> directPending;
  std::optional<bool> ipv6Applied;
  std::optional<bool> pairPending;
};

// The page's lines: {exitName, until, entry, direct {shown, on, country, applying, disabled,
// title, text, badge, applyingText}, pair {shown, on, title, text, applying, disabled},
// ipv6 {title, text, label, value, actionable, busy, hint, applied, appliedText},
// change {enabled, label}}.
QVariantMap nopayServerSettingsModel(const NopayHomeView& view, const NopaySettingsBusy& busy);
// The failure snackbar's text.
QString nopaySettingsFailureText(const NopayHomeView& view);
// Picking, running and off by the user keep the page open.
bool nopaySettingsStageOpen(NopayHomeStage stage);

class NopayServerSettingsState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
  Q_PROPERTY(QString title READ title CONSTANT)

 public:
  explicit NopayServerSettingsState(QObject* parent = nullptr);
  ~NopayServerSettingsState() override;

  // Logs the screen once; `engine` as the page was given it.
  Q_INVOKABLE void start(QQuickItem* page, QObject* engine);
  QVariantMap view() const { return view_; }
  QString title() const;
  Q_INVOKABLE void toggleDirect(bool on);
  Q_INVOKABLE void togglePair(bool pair);
  Q_INVOKABLE void toggleIpv6(bool on);
  Q_INVOKABLE void changeLocation();
  Q_INVOKABLE void back();
  const NopaySettingsBusy& busy() const { return busy_; }

  // How the page opens the change-location page; tests put their own.
  static inline std::function<async::Task<>(QQuickItem*, NopayEngine&)> openChangeLocation;

 Q_SIGNALS:
  void changed();

 private:
  void rebuild();
  void failed();
  async::Task<> runDirect(bool on);
  async::Task<> runPair(bool pair);
  async::Task<> runIpv6(bool on);
  async::Task<> runChangeLocation();

  QPointer<QQuickItem> page_;
  QPointer<NopayEngine> engine_;
  NopaySettingsBusy busy_;
  QVariantMap view_;
  bool closing_ = false;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

// The page under the route name "Nopay Server Settings Page".
app::PageSpec nopayServerSettingsPage(NopayEngine& engine);
// Pushes the app's change-location page over a location source of `engine`;
// ends when that page closes.
async::Task<> openNopayChangeLocation(QQuickItem* context, NopayEngine& engine);

}  // namespace tolvan::nopay
