#pragma once

// The settings hub's state: the account card (or the guest's sign-in), the
// account's destinations, the app, VPN and help rows and the account's own
// actions. A sign-out runs the home page's callback (it empties the list and
// stops the tunnel); the accounts page gets the same callback.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "app/features/gift/gift_access.h"
#include "app/models/account_info_model.h"
#include "app/services/data_or_failure.h"
#include "app/services/email_change_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

class SettingsPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The object whose onSignedOut() runs after a sign-out (the home page's state).
  Q_PROPERTY(QObject* signedOutTarget READ signedOutTarget WRITE setSignedOutTarget NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(bool signingOut READ signingOut NOTIFY changed)
  // The page's error line (a failed sign-out, a switch that failed).
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // The accounts page's entry: shown while the account may have a company.
  Q_PROPERTY(bool companyEntry READ companyEntry NOTIFY changed)
  // Signed in, and the server did not answer "not_supported" for the change.
  Q_PROPERTY(bool emailChangeOffered READ emailChangeOffered NOTIFY changed)
  // "guest", "loading", "card" or "failed".
  Q_PROPERTY(QString accountPhase READ accountPhase NOTIFY changed)
  // The card's record: email, clientId, currency, credits.
  Q_PROPERTY(QVariantMap account READ account NOTIFY changed)
  Q_PROPERTY(QString accountError READ accountError NOTIFY changed)
  Q_PROPERTY(QString subscriptionsBadge READ subscriptionsBadge NOTIFY changed)
  Q_PROPERTY(QString languageLabel READ languageLabel NOTIFY changed)
  Q_PROPERTY(QString aboutSubtitle READ aboutSubtitle NOTIFY changed)
  Q_PROPERTY(QString aboutVersionBadge READ aboutVersionBadge NOTIFY changed)
  Q_PROPERTY(bool notificationsEnabled READ notificationsEnabled NOTIFY changed)
  Q_PROPERTY(bool trayRow READ trayRow CONSTANT)
  // The command-line control switch: on only while stored on and the pipe runs.
  Q_PROPERTY(bool cliControl READ cliControl NOTIFY changed)
  // The core protocol's battery saver: the row shows only where the core runs.
  Q_PROPERTY(bool batterySaverRow READ batterySaverRow CONSTANT)
  Q_PROPERTY(bool batterySaverOn READ batterySaverOn NOTIFY changed)
  Q_PROPERTY(bool batterySaverApplying READ batterySaverApplying NOTIFY changed)
  // The last change's outcome; empty without one.
  Q_PROPERTY(QString batterySaverNote READ batterySaverNote NOTIFY changed)
  // The stored core mode ("auto", "u1", "u2") and its pill.
  Q_PROPERTY(QString orvixMode READ orvixMode NOTIFY changed)
  Q_PROPERTY(QString orvixModeBadge READ orvixModeBadge NOTIFY changed)

 public:
  explicit SettingsPageState(QObject* parent = nullptr);
  ~SettingsPageState() override;

  // Replaceable: the account record's fetch.
  static inline std::function<async::Task<services::DataOrFailure<models::AccountInfo>>()>
      accountInfo;
  // Pushes go through this when set (tests), else the root navigator.
  static inline std::function<async::Task<QVariant>(QString route, PageSpec page)> pushPage;
  // Replaceable: the account's e-mail change state; empty: none is read.
  static inline std::function<
      async::Task<services::EmailChangeResult<services::EmailChangeState>>()>
      emailChangeState = [] { return services::EmailChangeApiGateway::standard().state(); };
  // Replaceable: a changed core start setting reaches a running core tunnel.
  static inline std::function<async::Task<OrvixSettingApply>()> applyBatterySaver;
  // Replaceable: the core protocol runs on this platform.
  static inline std::function<bool()> batterySaverOffered;
  // Replaceable: may gifts be bought now; empty: never asked, and the gift entry says no.
  static inline std::function<async::Task<bool>()> giftPurchaseCheck = [] {
    return GiftPurchaseAccess::allowed();
  };

  // "1.4.0+212" → "1.4.0 (212)"; a "+" first or last leaves the text as it is.
  static QString versionLabel(const QString& version);
  // "v" and the version before its first "+"; empty without one.
  static QString versionBadge(const QString& version);
  static QString aboutSubtitleFor(const QString& version);
  // The native name of the UI language; an unknown code in upper case.
  static QString languageLabelFor(const QString& locale);
  // By the services held in memory; none or zero: the plain badge.
  static QString subscriptionsBadgeFor(std::optional<int> services);
  // "u1" → "ORVIX 1", "u2" → "ORVIX 2", anything else "Auto".
  static QString orvixModeBadgeLabel(const QString& mode);

  QObject* signedOutTarget() const { return target_; }
  void setSignedOutTarget(QObject* target);
  bool signedIn() const;
  bool signingOut() const { return signingOut_; }
  QString error() const { return error_; }
  bool companyEntry() const;
  bool emailChangeOffered() const { return signedIn() && !emailChangeUnsupported_; }
  // "typo_banner" while the server offers a typo fix, else "profile".
  QString emailChangeSource() const;
  QString accountPhase() const;
  QVariantMap account() const;
  QString accountError() const { return accountError_; }
  QString subscriptionsBadge() const;
  QString languageLabel() const;
  QString aboutSubtitle() const;
  QString aboutVersionBadge() const;
  bool notificationsEnabled() const { return notificationsEnabled_; }
  bool trayRow() const;
  bool cliControl() const { return cliControl_.value_or(false); }
  bool batterySaverRow() const;
  bool batterySaverOn() const { return batterySaver_.enabled.value_or(false); }
  bool batterySaverApplying() const { return batterySaver_.applying; }
  QString batterySaverNote() const { return batterySaver_.note.value_or(QString()); }
  QString orvixMode() const { return orvixMode_; }
  QString orvixModeBadge() const { return orvixModeBadgeLabel(orvixMode_); }

  // The saved accounts and the account's companies.
  Q_INVOKABLE void openAccounts();
  // The page is on screen: the account card, the notifications pill.
  Q_INVOKABLE void shown();
  Q_INVOKABLE void signOut();
  // Pushes the notification settings over this page in `navigator`.
  Q_INVOKABLE void openNotifications(QObject* navigator);
  // Ends the session on the server and here, then the callback. A failed
  // server call still ends it here: the user asked to leave.
  async::Task<> signOut_();
  // The account's pages: the e-mail change ("profile"), and the deletion,
  // after which the session is gone as after a sign-out.
  Q_INVOKABLE void openEmailChange();
  // The gift entry: the gifts hub; `place` "account" or "settings".
  Q_INVOKABLE void openGifts(const QString& place = QStringLiteral("account"));
  bool canBuyGifts() const { return canBuyGifts_; }
  // The sharing page for the whole account, on its outgoing tab.
  Q_INVOKABLE void openSharing();
  async::Task<> openEmailChange_();
  async::Task<> loadEmailChange_();
  Q_INVOKABLE void openDeleteAccount();
  async::Task<> openDeleteAccount_();
  Q_INVOKABLE void signIn();
  async::Task<> signIn_();
  // Fetches the account record again.
  Q_INVOKABLE void reloadAccount();
  // A destination by its key ("subscriptions", "history", "devices",
  // "external", "referral", "language", "tray", "support", "about", "local-dns").
  Q_INVOKABLE void open(const QString& destination);
  async::Task<> open_(QString destination);
  // The account record's fetch for the current revision; once per revision.
  async::Task<> loadAccount_();
  async::Task<> loadNotifications_();
  async::Task<> loadCliControl_();
  // Starts or stops the control pipe, then stores the choice; a refused
  // start or a failed write puts both back.
  Q_INVOKABLE void setCliControl(bool enabled);
  async::Task<> setCliControl_(bool enabled);
  // Stores the flag, then reconnects a running core tunnel; ignored while a
  // change applies. A failed store puts the switch back.
  Q_INVOKABLE void setBatterySaver(bool on);
  async::Task<> setBatterySaver_(bool on);
  async::Task<> loadBatterySaver_();
  // The diagnostics sheet closed: its pick is the stored mode now.
  Q_INVOKABLE void reloadOrvixMode();
  async::Task<> loadOrvixMode_();
  // The callback itself; empty: the target's onSignedOut().
  std::function<void()> onSignedOut;

  static void resetCacheForTesting();

 Q_SIGNALS:
  void changed();
  void signedOut();
  // The e-mail change page closed with a changed address.
  void accountChanged();
  // The account was deleted: the page closes with true.
  void closeWith(bool result);

 private:
  void afterSignOut();
  void onAccountRevision();
  async::Task<> loadGiftAccess_();
  async::Task<QVariant> push(QString route, PageSpec page);

  QPointer<QObject> target_;
  bool signingOut_ = false;
  QString error_;
  QString accountError_;
  bool accountFailed_ = false;
  std::optional<int> fetchedRevision_;
  bool notificationsEnabled_ = true;
  std::optional<bool> cliControl_;
  struct BatterySaverState {
    std::optional<bool> enabled;
    bool applying = false;
    std::optional<QString> note;
  };
  BatterySaverState batterySaver_;
  std::optional<services::EmailChangeState> emailChange_;
  bool emailChangeUnsupported_ = false;
  int emailChangeGeneration_ = 0;
  bool typoOfferReported_ = false;
  // The last answer of the gift purchase check, for the gift entry's event.
  bool canBuyGifts_ = false;
  int giftAccessGeneration_ = 0;
  QString orvixMode_ = QStringLiteral("auto");
  int companyListener_ = 0;
  int revisionListener_ = 0;
  int notificationsListener_ = 0;
  QMetaObject::Connection localeConnection_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);

  // Kept when the page closes: a page opened again shows the card at once.
  static inline std::optional<models::AccountInfo> cachedAccount_;
  static inline int cachedRevision_ = -1;
};

}  // namespace tolvan::app
