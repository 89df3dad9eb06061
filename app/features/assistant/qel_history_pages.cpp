/*
 * Saves the conversation through a platform channel call, and turns the account's payment history
 * into rows for a page. Both jobs are coroutines that can outlive the object that began them, so
 * each keeps a QPointer and tests it after a wait before touching members. The button combines its
 * own saving flag with the controller's busy state and reports either change through one signal.
 * The page keeps its read in a shared task, so repeated loads lead to one request.
 */
#include "app/features/assistant/qel_history_pages.h"

#include <QPointer>

#include "app/features/assistant/qel_controller.h"
#include "app/services/app_host.h"
#include "app/services/my_api.h"
#include "platform/async/channel_call.h"
#include "platform/channels/channel_errors.h"
#include "platform/channels/method_channel.h"

namespace tolvan::app {

using channels::EncodableMap;
using channels::EncodableValue;

QelHistoryExportButtonState::QelHistoryExportButtonState(QObject* parent)
    : QelHistoryExportButtonState(QelController::instance(), AppHost::instance().messenger(),
                                  parent) {}

QelHistoryExportButtonState::QelHistoryExportButtonState(QelController& controller,
                                                         channels::BinaryMessenger& messenger,
                                                         QObject* parent)
    : QObject(parent), controller_(controller), messenger_(messenger) {
  // enabled() depends on the controller's busy state, so controller changes are passed on as this
  // object's own. The callback captures this, which is why the destructor has to remove it.
  listener_ = controller_.changes.addListener([this](const int&) { Q_EMIT changed(); });
}

QelHistoryExportButtonState::~QelHistoryExportButtonState() {
  controller_.changes.removeListener(listener_);
}

bool QelHistoryExportButtonState::enabled() const { return !saving_ && !controller_.busy(); }

void QelHistoryExportButtonState::setSaving(bool saving) {
  if (saving_ == saving) return;
  saving_ = saving;
  Q_EMIT changed();
}

void QelHistoryExportButtonState::save() {
  if (!enabled()) return;
  async::detach(run());
}

async::Task<void> QelHistoryExportButtonState::run() {
  QPointer<QelHistoryExportButtonState> self(this);
  QelController& controller = controller_;
  // Read before the export starts: a different epoch after a wait means the result belongs to an
  // earlier conversation and must not be shown.
  const int epoch = controller.epoch();
  setSaving(true);
  auto stillHere = [&] { return self && controller.epoch() == epoch; };
  bool failed = false;
  // Stays without a value when the channel call never finished, which is different from the empty
  // string set below for an answer that is not text.
  std::optional<std::string> reply;
  try {
    auto exporting = controller.exportHistory();
    const std::string document = co_await std::move(exporting);
    // messenger_ is a member, so it may be read only after this check has shown that the button
    // still exists.
    if (stillHere()) {
      // The call holds its channel, so a late answer finds it alive.
      auto channel = std::make_shared<channels::MethodChannel>(messenger_, kChannel);
      EncodableMap arguments;
      arguments[EncodableValue("fileName")] = std::string(kFileName);
      arguments[EncodableValue("mediaType")] = std::string("application/json");
      arguments[EncodableValue("bytes")] = channels::ByteList(document.begin(), document.end());
      auto calling = async::invokeMethod(*channel, "saveArtifact", std::move(arguments));
      const EncodableValue answer = co_await std::move(calling);
      const auto* text = answer.getIf<std::string>();
      reply = text ? *text : std::string();
    }
  } catch (...) {
    failed = true;
  }
  // "completed" gives the saved notice, "cancelled" gives none, and other text, such as the empty
  // string, gives the failure notice. After an exception reply has no value, so failed is what
  // lets the notice through.
  if (stillHere() && reply != "cancelled" && (failed || reply)) {
    if (reply == "completed")
      Q_EMIT self->snackbar(QStringLiteral("qel_export_saved"),
                            QStringLiteral("qel_history_export_saved"), QStringLiteral("info"));
    else
      Q_EMIT self->snackbar(QStringLiteral("qel_export_failed"),
                            QStringLiteral("operation_failed"), QStringLiteral("error"));
  }
  // Tests only the button, not the epoch: a new conversation suppresses the notice, but the flag
  // must still be cleared or the button would stay disabled.
  if (self) self->setSaving(false);
}

QelTransactionsPageState::QelTransactionsPageState(QObject* parent) : QObject(parent) {}

void QelTransactionsPageState::load() {
  // A finished task is still valid, so a read that ended in "failed" is kept as well and not
  // repeated by this object.
  if (!reading_.valid()) reading_ = SharedTask<std::monostate>(read());
}

async::Task<void> QelTransactionsPageState::loaded() {
  load();
  auto waiting = reading_.get();
  co_await std::move(waiting);
}

async::Task<std::monostate> QelTransactionsPageState::read() {
  QPointer<QelTransactionsPageState> self(this);
  auto reading = services::MyAPI::getTransactionHistory();
  const auto history = co_await std::move(reading);
  // The page may have closed during the request, and state_ and rows_ would be gone with it.
  if (!self) co_return std::monostate{};
  if (!history.isSuccess() || !history.data) {
    state_ = QStringLiteral("failed");
  } else {
    for (const models::Transaction& t : *history.data) {
      rows_.append(QVariantMap{
          {QStringLiteral("title"), QString::fromStdString(t.amount + " " + t.currency)},
          {QStringLiteral("subtitle"),
           QString::fromStdString(t.dateAdded + "\n" + t.type + " \u00b7 " + t.status)}});
    }
    // Success without transactions is "empty", apart from "failed". The rows are complete before
    // the signal, so a view never sees "list" with half of them.
    state_ = rows_.isEmpty() ? QStringLiteral("empty") : QStringLiteral("list");
  }
  Q_EMIT changed();
  co_return std::monostate{};
}

}  // namespace tolvan::app
