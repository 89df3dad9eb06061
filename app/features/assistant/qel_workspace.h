#pragma once

// The host of the assistant's panel around every page: whether and where the
// panel shows and how tall it is, the conversation it follows, and what the
// panel's buttons do — sending, clearing, the action cards' buttons (device
// actions here, service actions through the controller, the screens it opens
// on the app navigator) and payments. QML lays it out and binds; every
// decision is made here.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/services/account_request_scope.h"
#include "app/services/qel_protocol.h"
#include "app/utils/navigator_state.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::app {

class QelController;
struct QelCheckoutContext;

// The checkout facts the shared controller confirms orders with: the
// account record read for checkout within 6 s.
async::Task<std::optional<QelCheckoutContext>> qelReadCheckoutContext(
    services::ScopePtr scope, std::function<bool()> check);

// What the settings page the assistant opens does after a sign-out: stop the VPN.
class QelSignedOutTarget : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void onSignedOut();
};
QelSignedOutTarget& qelSignedOutTarget();

// The panel's size for an available height H and a window height W.
struct QelPanelGeometry {
  double topGap = 0;
  double compact = 0;
  double height = 0;
  double topMargin = 0;
  bool resizable = false;
  static QelPanelGeometry of(double available, double window, bool expanded,
                             std::optional<double> dragHeight);
};

// The height a drag of the height control settles on: true expands.
bool qelDragExpands(double height, double compact, double available,
                    std::optional<double> flingVelocity);

// The label key of a pending card's primary button.
std::string qelPrimaryLabelKey(const QelAction& action);
// The translated status of a settled or expired action.
QString qelStatusText(const QelAction& action);
// "ru", "cn" or "en" for a UI language code.
QString qelMessageLocale(const QString& languageCode);

class QelWorkspaceState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(bool expanded READ expanded NOTIFY changed)
  Q_PROPERTY(bool dragging READ dragging NOTIFY changed)
  // The dragged height, −1 while no drag runs.
  Q_PROPERTY(double dragHeight READ dragHeightValue NOTIFY changed)
  Q_PROPERTY(bool paying READ paying NOTIFY changed)
  Q_PROPERTY(bool checkingConnection READ checkingConnection NOTIFY changed)
  Q_PROPERTY(bool hasOlder READ hasOlder NOTIFY changed)
  Q_PROPERTY(bool canClear READ canClear NOTIFY changed)
  Q_PROPERTY(bool exportAvailable READ exportAvailable NOTIFY changed)
  Q_PROPERTY(bool pendingRequest READ pendingRequest NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(int errorRevision READ errorRevision NOTIFY changed)
  Q_PROPERTY(int errorSerial READ errorSerial NOTIFY changed)
  Q_PROPERTY(int epoch READ epoch NOTIFY changed)
  Q_PROPERTY(QVariantList messages READ messages NOTIFY changed)
  Q_PROPERTY(QVariantList prompts READ prompts NOTIFY changed)
  Q_PROPERTY(QString input READ input WRITE setInput NOTIFY inputChanged)
  Q_PROPERTY(QString replyText READ replyText NOTIFY changed)
  Q_PROPERTY(int accountRevision READ accountRevision NOTIFY changed)
  Q_PROPERTY(bool inputEnabled READ inputEnabled NOTIFY changed)
  Q_PROPERTY(bool voiceEnabled READ voiceEnabled NOTIFY changed)
  Q_PROPERTY(bool voiceCanStart READ voiceCanStart NOTIFY changed)
  // The window's width, set by the layout: below 1000 the panel lies over the page.
  Q_PROPERTY(double windowWidth READ windowWidth WRITE setWindowWidth NOTIFY changed)

 public:
  static constexpr double kSideBySideWidth = 1000;
  static constexpr double kColumnWidth = 390;

  // The shared controller.
  explicit QelWorkspaceState(QObject* parent = nullptr);
  explicit QelWorkspaceState(QelController& controller, QObject* parent = nullptr);
  ~QelWorkspaceState() override;

  bool open() const;
  bool busy() const;
  bool signedIn() const;
  bool expanded() const { return expanded_; }
  bool dragging() const { return dragHeight_.has_value(); }
  double dragHeightValue() const { return dragHeight_.value_or(-1); }
  bool paying() const { return paying_; }
  bool checkingConnection() const { return checkingConnection_; }
  bool hasOlder() const;
  bool canClear() const;
  bool exportAvailable() const;
  bool pendingRequest() const;
  QString errorText() const;
  int errorRevision() const;
  int errorSerial() const;
  int epoch() const;
  QVariantList messages();
  QVariantList prompts() const;
  QString input() const { return input_; }
  void setInput(const QString& text);
  QString replyText() const;
  int accountRevision() const;
  bool inputEnabled() const;
  bool voiceEnabled() const;
  bool voiceCanStart() const;
  double windowWidth() const { return windowWidth_; }
  void setWindowWidth(double width);

  // {topGap, compact, height, topMargin, resizable} for the panel's area.
  Q_INVOKABLE QVariantMap geometry(double available, double window) const;
  Q_INVOKABLE void selectHeight(bool expanded);
  Q_INVOKABLE void dragStart(double height);
  Q_INVOKABLE void dragUpdate(double delta, double compact, double available);
  // `velocity` is the vertical fling speed (downwards positive), NaN when cancelled.
  Q_INVOKABLE void dragEnd(double velocity, double compact, double available);

  Q_INVOKABLE void close();
  // A system back: true when it closed the panel.
  Q_INVOKABLE bool didPopRoute();
  // The narrow window's panel closes so a page it opens is seen.
  Q_INVOKABLE void revealNavigation();
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void older();
  Q_INVOKABLE void clear();
  // The clear dialog's answer.
  Q_INVOKABLE void answerClear(bool yes);
  Q_INVOKABLE void prompt(const QString& key);
  Q_INVOKABLE void send();
  Q_INVOKABLE void dictated(const QString& text);
  Q_INVOKABLE void signIn();
  Q_INVOKABLE void primary(const QString& actionId);
  Q_INVOKABLE void cancelAction(const QString& actionId);
  Q_INVOKABLE void pay(const QString& actionId);
  // An inline notice counts while its account revision and epoch are the current ones.
  Q_INVOKABLE bool noticeCurrent(int revision, int epoch) const;

  // The flows, awaitable for tests.
  async::Task<void> sendText(bool spoken);
  async::Task<void> runClear();
  async::Task<void> action(QelAction action);
  async::Task<void> navigate(QelAction action);
  async::Task<void> device(QelAction action);
  async::Task<void> setProtocol(QelAction action);
  async::Task<void> payAt(QString address);
  async::Task<void> helpWithConnection();
  async::Task<std::optional<models::Json>> clientState();
  // A "catalog" plan's page, else the error key.
  async::Task<std::pair<std::optional<PageSpec>, std::optional<std::string>>> catalogPage(
      models::Json parameters);
  // Whether the location split page was built and pushed.
  async::Task<bool> locationSplitPage(services::ScopePtr scope, std::function<bool()> isCurrent);
  async::Task<void> restorePurchases();

  // The action as the panel shows it: the controller's newer copy, else the message's.
  std::optional<QelAction> shownAction(const std::string& id) const;
  // The identity of an uncertain action's notice, numbered from 1 on first sight.
  int noticeIdentity(const std::string& actionId);

 Q_SIGNALS:
  void changed();
  void inputChanged();
  // The list should scroll to its end, at once when `jump`.
  void followRequested(bool jump);
  // The clear dialog should show.
  void clearAsked();

 private:
  void accountChanged();
  void followConversation();
  void bottom(bool jump = false);
  QVariantMap card(const QelAction& action);
  void pushScreen(const QString& route, PageSpec page, std::shared_ptr<QObject> model = nullptr);

  QelController& controller_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  int controllerListener_ = 0;
  int accountListener_ = 0;
  int lifecycleListener_ = 0;

  bool reopenAfterSignIn_ = false;
  bool expanded_ = false;
  std::optional<double> dragHeight_;
  QString input_;
  bool wasOpen_ = false;
  bool paying_ = false;
  bool checkingConnection_ = false;
  int noticeSerial_ = 0;
  std::map<std::string, int> noticeIdentities_;
  std::optional<std::string> lastMessageId_;
  double windowWidth_ = 0;
  std::shared_ptr<async::Completer<bool>> clearAnswer_;
};

}  // namespace tolvan::app
