#pragma once

// The assistant conversation's one controller: the panel's open state, the
// messages and the error shown, the unread replies, the draft it opens with,
// posting messages with idempotent retries, the history and its export, the
// confirmation of actions and the results of those run on this computer.
// Every operation remembers the epoch and the account it started for and
// drops its outcome when either changed. It also holds the two hooks through
// which the assistant reaches the home page (its protocol switch and its
// selected service); a page installs them while it lives and clears them
// only while they are still its own.

#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/models/active_services.h"
#include "app/services/account_request_scope.h"
#include "app/services/qel_protocol.h"
#include "app/services/vpn_protocol/vpn_protocol.h"
#include "app/utils/shared_task.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

// The checkout facts sent with each message.
struct QelCheckoutContext {
  QString installChannel = QStringLiteral("none");
  bool inAppCheckout = false;
  bool showsPayButton = true;
  bool accountRead = false;

  // "install_channel" and "in_app_checkout".
  models::Json requestFields() const;
  static QelCheckoutContext resolve(bool accountRead, QString installChannel,
                                    std::optional<bool> inAppCheckout);
};

class QelController {
 public:
  using Check = std::function<bool()>;
  using ProtocolSwitch = std::function<async::Task<bool>(
      models::ActiveService service, vpn::VPNProtocolType protocol, Check originIsCurrent,
      std::function<void(Check)> onOwnershipCaptured,
      std::function<void(std::function<void()>)> onPendingCancellationCaptured)>;
  using SelectedService = std::function<std::optional<std::string>()>;
  using ReadCheckoutContext = std::function<async::Task<std::optional<QelCheckoutContext>>(
      services::ScopePtr scope, Check isCurrent)>;
  using Delay = std::function<async::Task<void>(std::chrono::milliseconds)>;
  using ClientState = std::function<async::Task<std::optional<models::Json>>()>;
  using Perform = std::function<async::Task<bool>(Check isCurrent)>;
  using FailureKey = std::function<std::optional<std::string>()>;

  // Without a reader no checkout facts are sent; without a delay the waits are timed.
  explicit QelController(ReadCheckoutContext readCheckoutContext = {}, Delay delay = {});
  QelController(const QelController&) = delete;
  QelController& operator=(const QelController&) = delete;

  static QelController& instance();
  void setCheckoutReader(ReadCheckoutContext read) { readCheckoutContext_ = std::move(read); }

  bool isOpen() const { return isOpen_; }
  bool busy() const { return busy_; }
  bool loaded() const { return loaded_; }
  int unread() const { return unread_; }
  int epoch() const { return epoch_; }
  const std::vector<QelMessage>& messages() const { return messages_; }
  const std::optional<std::string>& errorKey() const { return errorKey_; }
  std::optional<int> errorRevision() const { return errorRevision_; }
  int errorSerial() const { return errorSerial_; }
  const std::optional<std::string>& nextCursor() const { return nextCursor_; }
  bool historyExportAvailable() const { return historyExportAvailable_; }
  const std::optional<models::Json>& pendingRequest() const { return pendingRequest_; }
  std::optional<bool> checkoutFieldsAccepted() const { return checkoutFieldsAccepted_; }
  const std::optional<QelCheckoutContext>& checkoutContext() const { return checkoutContext_; }
  const std::map<std::string, QelAction>& actionStates() const { return actionStates_; }
  const std::map<std::string, models::Json>& actionResults() const { return actionResults_; }
  const std::set<std::string>& uncertainActions() const { return uncertainActions_; }
  const std::map<std::string, int>& uncertainRevisions() const { return uncertainRevisions_; }
  // The action ids whose results wait to be reported, in order, with their payloads.
  std::vector<std::pair<std::string, models::Json>> queuedResults() const;
  int localOperation() const { return localOperation_; }

  // A blank text is ignored; otherwise sends "qel_opened" {via: "draft"},
  // keeps the text as the draft and opens the panel.
  void openWithDraft(const QString& text);
  // Opening clears the unread count.
  void toggle();
  // Sets the open state; without `notify` nobody hears of it until the next change.
  void setOpen(bool open, bool notify = true);
  std::optional<QString> takeDraft();
  // Replies that arrived while the panel was closed.
  void setUnread(int count);

  // True when an answer arrived and was applied. `locale` is "ru", "cn" or "en".
  async::Task<bool> send(QString message, QString locale, std::optional<QString> screen,
                         ClientState clientState = {});
  // The newest history page, or with `older` the one before the cursor.
  async::Task<void> load(bool older = false);
  // Deletes the server's history, then forgets the conversation.
  async::Task<void> clear();
  // Forgets the conversation at once and starts a new epoch.
  void reset();
  void showError(const std::string& key);
  async::Task<std::optional<QelCheckoutContext>> resolveCheckout(
      services::ScopePtr accountScope = nullptr, Check isCurrent = {});

  // Confirms (or cancels) a server action: its result, none when refused or failed.
  async::Task<std::optional<models::Json>> act(QelAction action, bool cancel = false);
  // Runs a device action: whether `perform` succeeded while the operation stayed current.
  async::Task<bool> actLocal(QelAction action, Perform perform, Check originCurrent,
                             FailureKey failureKey = {});
  void completeLocal(const QelAction& action, services::ScopePtr scope = nullptr);
  // Reports the queued device results in order; a running flush is shared.
  async::Task<void> flushLocalResults();

  // The whole conversation as a JSON document. Throws FormatException
  // "qel_unavailable", or "qel_sign_in" when the account or epoch changed.
  async::Task<std::string> exportHistory();
  static constexpr std::size_t kExportMaxBytes = 10 * 1024 * 1024;
  static constexpr int kExportMaxCursors = 2000;
  static constexpr std::size_t kMessageMaxBytes = 8000;

  // Raised on every change the trigger and the panel follow.
  ValueNotifier<int> changes{0};

  static void installHomeHooks(const void* owner, ProtocolSwitch protocolSwitch,
                               SelectedService selectedService);
  static void clearHomeHooks(const void* owner);
  static const ProtocolSwitch& protocolSwitchHook() { return protocolSwitch_; }
  static const SelectedService& selectedServiceHook() { return selectedService_; }

  void resetForTesting();

 private:
  struct LocalResult {
    services::ScopePtr scope;
    models::Json payload;
  };
  using LocalResultPtr = std::shared_ptr<const LocalResult>;

  // What an operation notes at its start: it stays current while the epoch
  // and the account do.
  struct Run {
    int epoch = 0;
    services::ScopePtr scope;
    int revision = 0;
    Check current;
  };
  Run capture();
  // Busy, with the error cleared.
  void startBusy();
  // Shows the error of a run still current, and ends its busy state.
  void endRun(const Run& run, std::exception_ptr error);
  void notify() { changes.setValue(changes.value() + 1); }
  void noteError(int revision, std::string key);
  // A request bound to a scope and a currency test: "qel_sign_in" once either fails.
  async::Task<models::Json> owned(QString path, QString method, std::optional<models::Json> body,
                                  services::ScopePtr scope, Check current);
  async::Task<models::Json> postMessage(models::Json body, services::ScopePtr scope,
                                        Check current);
  async::Task<std::optional<QelCheckoutContext>> readCheckout(services::ScopePtr scope,
                                                              Check test, int serial);
  static QelAction localState(const QelAction& action, const char* status);
  void reportLocal(const QelAction& action, const std::string& status,
                   std::optional<std::string> errorCode, services::ScopePtr scope);
  LocalResultPtr queued(const std::string& id) const;
  void evict(const std::string& id, const LocalResultPtr& result);
  async::Task<std::monostate> sendLocalResults(int epoch);

  ReadCheckoutContext readCheckoutContext_;
  Delay delay_;

  bool isOpen_ = false;
  bool busy_ = false;
  bool loaded_ = false;
  int unread_ = 0;
  int epoch_ = 0;
  std::vector<QelMessage> messages_;
  std::optional<std::string> errorKey_;
  std::optional<int> errorRevision_;
  int errorSerial_ = 0;
  std::optional<QString> draft_;
  std::optional<std::string> nextCursor_;
  bool historyExportAvailable_ = false;
  std::optional<models::Json> pendingRequest_;
  services::ScopePtr pendingScope_;
  std::optional<bool> checkoutFieldsAccepted_;
  std::optional<QelCheckoutContext> checkoutContext_;
  services::ScopePtr checkoutScope_;
  SharedTask<std::optional<QelCheckoutContext>> checkoutLoad_;
  int checkoutLoadSerial_ = 0;

  std::map<std::string, QelAction> actionStates_;
  std::map<std::string, models::Json> actionResults_;
  std::map<std::string, QString> confirmRequestIds_;
  std::set<std::string> uncertainActions_;
  std::map<std::string, int> uncertainRevisions_;
  std::vector<std::pair<std::string, LocalResultPtr>> localResults_;  // in insertion order
  SharedTask<std::monostate> localFlush_;
  int localOperation_ = 0;

  static inline const void* hooksOwner_ = nullptr;
  static inline ProtocolSwitch protocolSwitch_;
  static inline SelectedService selectedService_;
};

}  // namespace tolvan::app
