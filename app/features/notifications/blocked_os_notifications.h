#pragma once

// Desktop notices for sites that the split rules of a running Orvix start
// blocked. Each core start is taken into custody for the signed-in session:
// the core answers history requests only with the start's owner epoch,
// command nonce and auth binding, and every notice and tap is checked
// against that owner again.

#include <QDateTime>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/features/notifications/reminders.h"
#include "app/models/blocked_site.h"
#include "app/services/account_request_scope.h"
#include "app/services/orvix/orvix_blocked_notices.h"
#include "app/services/split_blocked_sites.h"
#include "app/utils/shared_task.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"
#include "platform/channels/encodable_value.h"

namespace tolvan::app {

// The custody of one start.
struct BlockedOsOwner {
  ReminderAccountScope accountScope;
  QString ownerEpoch;    // 64 hex digits
  QString commandNonce;  // 32 hex digits
  QString payloadDigest;
  QString serviceId;
  std::function<bool()> currentCheck;
  bool retired = false;

  bool valid() const;
  bool isCurrent() const;
};
using BlockedOsOwnerPtr = std::shared_ptr<BlockedOsOwner>;

// Picks at most one newly blocked site per history read: nothing that was
// there when the gate started, at most one notice per 30 s, one per rule per
// 600 s.
class BlockedOsRuleGate {
 public:
  using Clock = std::function<QDateTime()>;
  explicit BlockedOsRuleGate(Clock clock) : clock_(std::move(clock)) {}

  std::optional<models::BlockedSite> next(const std::vector<models::BlockedSite>& sites);
  void reset();
  qint64 lastSeen() const { return lastSeen_; }
  size_t digests() const { return digests_.size(); }

  static constexpr size_t kMaxDigests = 100;

 private:
  Clock clock_;
  qint64 lastSeen_ = -1;
  std::optional<QDateTime> lastNotice_;
  std::vector<std::pair<std::string, QDateTime>> digests_;  // insertion order
};

// One core start under custody.
struct BlockedOsStart {
  explicit BlockedOsStart(BlockedOsRuleGate::Clock clock) : ruleGate(std::move(clock)) {}
  ~BlockedOsStart() { delete pollTimer; }

  BlockedOsOwnerPtr owner;
  QString authBinding;
  std::optional<QString> analyticsOwner;
  std::optional<QString> profileScope;
  std::optional<QString> historyGeneration;
  std::optional<QString> appliedPayloadDigest;
  std::optional<QString> ownerStartHistoryGeneration;
  qint64 nativeGeneration = 0;
  bool dispatched = false;
  bool company = false;
  bool enabled = false;
  bool nativeProducer = false;
  QString permission = QStringLiteral("unknown");
  QTimer* pollTimer = nullptr;
  bool polling = false;
  BlockedOsRuleGate ruleGate;

  // What the core is configured with; sent as "block_notice_configuration".
  channels::EncodableMap configuration() const;
  channels::EncodableMap selectors() const;
};
using BlockedOsStartPtr = std::shared_ptr<BlockedOsStart>;

struct BlockedOsText {
  QString title;
  QString body;  // "{site}\n" then the rule text or the company text
  QString actionTitle;

  static BlockedOsText forLanguage(const QString& code);
  static BlockedOsText forSource(const QString& code, bool company);

  struct History {
    QString pending;
    QString unavailable;
    QString explanation;
  };
  static History historyForLanguage(const QString& code);
};

struct BlockedOsNotice {
  BlockedOsOwnerPtr owner;
  int notificationId = 0;
  QString noticeId;
  QString title;
  QString body;
  QString actionTitle;

  bool valid() const;
  QString payload() const;
  // 43000 + the sequence modulo 64.
  static int idForSequence(qint64 seq);
};

// Which blocked-site notices may still be on screen (app-wide, across runs)
// and which notice each shown id carries (per account, one owner epoch).
class BlockedOsLedger {
 public:
  static inline const char* kInventoryKey = "notifications.blocked_os_owned_ids.v1";
  static inline const char* kTapsBase = "notifications.blocked_os_taps.v1";

  static async::Task<std::set<int>> inventory();
  static async::Task<> forgetInventory();
  static async::Task<bool> remember(const BlockedOsNotice& notice);
  static async::Task<bool> ownsTap(BlockedOsOwnerPtr owner, std::optional<int> id,
                                   QString noticeId);
  static void resetForTesting() { issued_.clear(); }

 private:
  static inline std::set<int> issued_;
};

class BlockedOsNotifications {
 public:
  BlockedOsNotifications() = delete;

  static inline const char* kReceiptBase = "notifications.blocked_os_start.v1";
  static inline const char* kOutcomesBase = "blocked_os_outcomes.v1";
  static inline const char* kHiddenBase = "blocked_os_hidden.v1";
  static inline const char* kSwitchBase = "split_block_notify.owner.v1";
  static inline const char* kLegacySwitchKey = "split_block_notify";
  static constexpr int kPollMs = 3000;

  // Custody for the next core start, or none when this start runs without
  // notices. Never throws; retires the start that was current.
  static BlockedOsStartPtr prepare(const services::ScopePtr& scope,
                                   std::function<bool()> stillWanted, const QString& envelope,
                                   const QString& serviceId);
  static bool companyPayload(const QByteArray& payload);
  // The connect succeeded: reads the first snapshot, stores the receipt,
  // configures the core and starts polling. Never throws.
  static async::Task<> didReady(BlockedOsStartPtr start);
  static async::Task<> updatePreference(BlockedOsStartPtr start);
  static async::Task<bool> notificationsOn(std::optional<ReminderAccountScope> scope = {});
  // Idempotent; waits for nothing.
  static void retire(const BlockedOsStartPtr& start);
  static ValueNotifier<QString>& availability();
  static BlockedOsStartPtr current() { return current_; }

  // The history of the current start, restored from its receipt when the
  // app lost it.
  static async::Task<std::vector<models::BlockedSite>> fetch();
  static async::Task<> restoreForTap();
  static bool isCurrentReceipt(const BlockedOsStartPtr& start);
  static std::optional<QString> safeDisplay(const QString& text);

  static async::Task<> setNotifications(bool on);
  static async::Task<> clear();

  // One tick of a start's poll timer. Never throws.
  static async::Task<> poll(BlockedOsStartPtr start);
  static async::Task<> handleTap(std::optional<QString> payload, std::optional<int> id,
                                 std::optional<QString> actionId);
  static QString explanation();
  static QString companyExplanation();

  // The adapter the split pages read through.
  static std::shared_ptr<services::BlockedSiteNotices> splitNotices();
  // What an Orvix start asks of the notices (installed by the composition
  // root, and by any program that links the notices).
  static OrvixBlockedNotices::Port orvixPort();

  // The wall clock of new rule gates (tests inject theirs).
  static inline BlockedOsRuleGate::Clock clock = [] { return QDateTime::currentDateTimeUtc(); };
  // Forgets the current start and the restore in flight (tests).
  static void resetForTesting();

  static QString random(int bytes);

 private:
  static async::Task<channels::EncodableValue> request(channels::EncodableMap request);
  static std::optional<models::Json> decode(const channels::EncodableValue& value);
  static bool sameSnapshot(const BlockedOsStartPtr& start, const models::Json& reply,
                           bool initial = false);
  static void install();
  static void fact(const BlockedOsStartPtr& start, const std::string& state, bool error = false);
  static const QString& processScope();
  static async::Task<> drainNativeOutcomes(BlockedOsStartPtr start, models::Json outcomes);
  static async::Task<bool> restore(services::ScopePtr scope, ReminderAccountScope reminderScope);
  static bool live(const BlockedOsStartPtr& start) {
    return start && start == current_ && start->owner->isCurrent();
  }

  static inline BlockedOsStartPtr current_;
  static inline bool installed_ = false;
  static inline std::optional<SharedTask<bool>> restoreInFlight_;
};

}  // namespace tolvan::app
