#pragma once

// The root of the application once the start-up gate opens: it follows the
// application's lifecycle, keeps the access token fresh, and turns pending
// deep links into pages once the root navigator is ready, one busy flag per
// kind of link. MyApp.qml lays out the navigator and its wrapping layers.

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QString>
#include <QTimer>
#include <optional>
#include <vector>

#include "platform/async/task.h"
#include "tolvan_identity.h"

namespace tolvan::app {

class MyApp : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)

 public:
  enum class Lifecycle { resumed, inactive, hidden, paused, detached };
  static constexpr std::chrono::seconds kTokenRefreshEvery{840};

  explicit MyApp(QObject* parent = nullptr);
  ~MyApp() override;

  QString title() const { return QStringLiteral(TOLVAN_APPLICATION_DISPLAY_NAME); }

  // The app's colours: a dark scheme derived from one seed colour.
  static inline const QColor kThemeSeed{0x9c, 0x27, 0xb0};
  static QPalette seededDarkPalette(const QColor& seed);
  // Fonts that stand in for glyphs the app's own fonts lack.
  static inline const QString kFontFallback = QStringLiteral("Noto Sans Arabic");
  // Registers the fonts shipped with the app and the Arabic fallback; once.
  static void loadFonts();

  // Called by MyApp.qml once its first frame is drawn.
  Q_INVOKABLE void firstFrameDrawn();
  // Updates the current UI language from the localization host and applies
  // the app's theme and font fallback.
  Q_INVOKABLE void build(const QString& locale);
  // The keyboard's quit: the tray's, with its question while the VPN is up.
  Q_INVOKABLE void quit();

  void didChangeAppLifecycleState(Lifecycle state);
  // Links arrive only through their holders: route information is handled by doing nothing.
  bool didPushRouteInformation(const QString&) { return true; }

  // The tap handler of local notifications; it needs only the root navigator.
  static async::Task<> openFromNotification(QString payload, std::optional<QString> reminderId);

  bool tokenTimerActive() const { return tokenTimer_.isActive(); }
  std::chrono::milliseconds tokenTimerInterval() const {
    return std::chrono::milliseconds(tokenTimer_.interval());
  }
  bool externalServerBusy() const { return externalServerBusy_; }
  bool freePageBusy() const { return freePageBusy_; }
  bool purchaseBusy() const { return purchaseBusy_; }
  bool shareBusy() const { return shareBusy_; }
  bool deviceLinkBusy() const { return deviceLinkBusy_; }
  bool giftBusy() const { return giftBusy_; }
  bool businessBusy() const { return businessBusy_; }

 private:
  enum class PageLink { gift, business, deviceLink, externalServer };

  void wireSignIn_();
  void startTokenRefreshTimer_();
  void wirePushSignOut_();
  bool& busyFlag_(PageLink kind);
  async::Task<> openPendingPage_(PageLink kind);
  async::Task<> openPendingGift_() { return openPendingPage_(PageLink::gift); }
  async::Task<> openPendingBusinessInvite_() { return openPendingPage_(PageLink::business); }
  async::Task<> openPendingDeviceLink_() { return openPendingPage_(PageLink::deviceLink); }
  async::Task<> openPendingExternalServer_() { return openPendingPage_(PageLink::externalServer); }
  async::Task<> openPendingShare_();
  async::Task<> openFreePage_();
  async::Task<> openPurchaseLink_();
  // A new link of a kind: bring the window forward, then open it if one is pending.
  async::Task<> onLink_(PageLink kind);
  async::Task<> onShareToken_();
  async::Task<> resumed_();

  QTimer tokenTimer_;
  bool externalServerBusy_ = false;
  bool freePageBusy_ = false;
  bool purchaseBusy_ = false;
  bool shareBusy_ = false;
  bool deviceLinkBusy_ = false;
  bool giftBusy_ = false;
  bool businessBusy_ = false;
  bool wasBackgrounded_ = false;
  bool firstFrame_ = false;
  // Removes every listener added at set-up, once each.
  std::vector<std::function<void()>> unlisten_;
};

}  // namespace tolvan::app
