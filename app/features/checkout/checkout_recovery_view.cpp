/*
 * Turns reads of the account's unpaid orders into the keys, list and flags that the view shows. A
 * read comes from refresh() or the timer, is tied to the account scope handed in at construction,
 * and emits changed() when it starts and once its answer is taken in or dropped, so the getters
 * are evaluated again. The result is kept in orders_, loaded_ and readFailed_, while emptyReads_
 * and firstEmptyAt_ decide whether the view still says it is checking or offers the way back.
 */
#include "app/features/checkout/checkout_recovery_view.h"

#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using services::ClientDiagnostics;
using services::MyAPI;

CheckoutRecoveryView::CheckoutRecoveryView(Inputs inputs, QObject* parent)
    : QObject(parent), in_(std::move(inputs)) {
  if (!in_.clock) in_.clock = CheckoutClock::system();
  if (!in_.fetch)
    in_.fetch = [](int revision) { return MyAPI::getPendingOrders(revision, std::nullopt, false); };
  // An account switch takes the actions away at once.
  revisionListener_ =
      MyAPI::accountRevision().addListener([this](const int&) { Q_EMIT changed(); });
}

CheckoutRecoveryView::~CheckoutRecoveryView() {
  *alive_ = false;
  MyAPI::accountRevision().removeListener(revisionListener_);
  if (retryTimer_ != 0) in_.clock->cancel(retryTimer_);
}

// A missing accountScope makes this false, which is why read() may dereference the scope right
// after the check. An empty isCurrent adds no condition.
bool CheckoutRecoveryView::current() const {
  return in_.accountScope && in_.accountScope->isCurrentNativeSession() &&
         (!in_.isCurrent || in_.isCurrent());
}

QString CheckoutRecoveryView::hintKey() const {
  return current() ? QStringLiteral("checkout_recovery_hint")
                   : QStringLiteral("promo_account_changed");
}

QString CheckoutRecoveryView::statusKey() const {
  if (!current() || !loaded_) return {};
  // Tested before the list, because a failed read also leaves orders_ empty and would otherwise be
  // reported as no orders or still checking.
  if (readFailed_) return QStringLiteral("checkout_recovery_read_failed");
  if (!orders_.empty()) return {};
  return mayGoBack() ? QStringLiteral("checkout_recovery_none")
                     : QStringLiteral("checkout_recovery_checking");
}

bool CheckoutRecoveryView::backShown() const {
  return current() && loaded_ && orders_.empty() && mayGoBack();
}

QVariantList CheckoutRecoveryView::ordersModel() const {
  QVariantList list;
  if (!current() || !loaded_) return list;
  for (const auto& o : orders_) {
    const QString amount =
        (QString::fromStdString(o.amount) + ' ' + QString::fromStdString(o.currency)).trimmed();
    list.append(QVariantMap{{QStringLiteral("invoiceId"), QString::fromStdString(o.invoiceId)},
                            {QStringLiteral("location"), QString::fromStdString(o.location)},
                            {QStringLiteral("amount"), amount}});
  }
  return list;
}

void CheckoutRecoveryView::refresh() {
  async::detach(read());
}

void CheckoutRecoveryView::pay(const QString& invoiceId) {
  if (!in_.onContinue || loading_ || !current()) return;
  for (const auto& o : orders_)
    if (QString::fromStdString(o.invoiceId) == invoiceId) return in_.onContinue(o);
}

void CheckoutRecoveryView::back() {
  if (in_.onBack) in_.onBack();
}

async::Task<> CheckoutRecoveryView::read() {
  if (!current() || loading_) co_return;
  // The coroutine keeps its own copy of the flag: the view may be destroyed during the await, so
  // the flag is tested before any member is touched.
  const std::shared_ptr<bool> alive = alive_;
  loading_ = true;
  Q_EMIT changed();
  auto fetch = in_.fetch(in_.accountScope->expectedAccountRevision);
  const services::DataOrFailure<Orders> answer = co_await std::move(fetch);
  if (!*alive) co_return;
  if (!current()) {
    orders_.clear();
    loading_ = false;
    Q_EMIT changed();
    co_return;
  }
  loading_ = false;
  loaded_ = true;
  readFailed_ = !answer.isSuccess();
  orders_ = answer.isSuccess() ? answer.data.value_or(Orders{}) : Orders{};
  // A failed read counts toward the wait like an empty one: with the
  // backend unreachable the user still gets the way back after the re-check.
  if (orders_.empty()) {
    const CheckoutClock::Ms now = in_.clock->now();
    // With an order expected, empty reads at 0 s and 5 s leave the count at 1 and move the timer
    // to 17 s; the read it starts makes the count 2. timerFired_ lets that read count even if the
    // clock shows slightly under 12 s.
    if (!firstEmptyAt_) {
      firstEmptyAt_ = now;
      emptyReads_ = 1;
    } else if (now - *firstEmptyAt_ >= kRecheck || timerFired_) {
      emptyReads_ = 2;
    }
  } else {
    emptyReads_ = 0;
    firstEmptyAt_.reset();
  }
  timerFired_ = false;
  if (in_.expectOrder && orders_.empty() && emptyReads_ < 2) {
    // Cancelling first keeps at most one timer pending.
    if (retryTimer_ != 0) in_.clock->cancel(retryTimer_);
    retryTimer_ = in_.clock->schedule(kRecheck, [this, alive] {
      if (!*alive) return;
      retryTimer_ = 0;
      timerFired_ = true;
      refresh();
    });
  }
  Q_EMIT changed();
  nlohmann::ordered_json fields{{"outcome", "unknown"}, {"read_ok", answer.isSuccess()}};
  if (answer.isSuccess()) fields["pending_count"] = orders_.size();
  ClientDiagnostics::record("checkout_reconciliation_checked", std::move(fields));
}

}  // namespace tolvan::app
