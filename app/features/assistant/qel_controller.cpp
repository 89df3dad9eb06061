/*
 * Runs the assistant's conversation: sending, history, clearing, confirming actions and performing
 * those that belong to the device. Server operations capture a Run and test it after a wait,
 * because the account may have changed or reset() may have raised epoch_ meanwhile. busy_ keeps
 * send, load, clear, act and actLocal from overlapping within an epoch. Results of device actions
 * travel apart from it, through a queue drained by one shared flush. A send whose outcome is
 * unknown keeps its request, with its id, for the next attempt.
 */
#include "app/features/assistant/qel_controller.h"

#include <QDebug>
#include <QRegularExpression>
#include <QUrl>

#include "app/features/assistant/qel_workspace.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/utils/app_errors.h"
#include "platform/async/timer.h"

namespace tolvan::app {

using models::Json;
using services::MyAPI;
using services::ScopePtr;

namespace {

// Ids become part of a URL path, so reserved characters are escaped too: "a/b" turns into "a%2Fb"
// and adds no path segment.
QString qelPathId(const std::string& id) {
  return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(id)));
}

int qelRevisionNow() { return MyAPI::accountRevision().value(); }

bool isQelLocalKind(const std::string& kind) {
  return kind == "app_vpn_connect" || kind == "app_vpn_disconnect" || kind == "app_set_protocol";
}

}  // namespace

Json QelCheckoutContext::requestFields() const {
  return Json{{"install_channel", installChannel.toStdString()},
              {"in_app_checkout", inAppCheckout}};
}

// Missing facts become definite values: an empty channel is "none" and an unknown in-app checkout
// is false. accountRead is not part of requestFields(); readCheckout() uses it to decide whether
// the context may be cached.
QelCheckoutContext QelCheckoutContext::resolve(bool accountRead, QString installChannel,
                                               std::optional<bool> inAppCheckout) {
  QelCheckoutContext context;
  context.accountRead = accountRead;
  context.installChannel = installChannel.isEmpty() ? QStringLiteral("none") : installChannel;
  context.inAppCheckout = inAppCheckout.value_or(false);
  return context;
}

QelController::QelController(ReadCheckoutContext readCheckoutContext, Delay delay)
    : readCheckoutContext_(std::move(readCheckoutContext)), delay_(std::move(delay)) {
  // Without a delay from the caller, postMessage() waits on real timers.
  if (!delay_) delay_ = [](std::chrono::milliseconds wait) { return async::delay(wait); };
}

QelController& QelController::instance() {
  static QelController controller(qelReadCheckoutContext);
  return controller;
}

std::vector<std::pair<std::string, Json>> QelController::queuedResults() const {
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& [id, result] : localResults_) out.emplace_back(id, result->payload);
  return out;
}

void QelController::openWithDraft(const QString& text) {
  if (text.trimmed().isEmpty()) return;
  services::AppActionEvents::send("qel_opened", {{"via", "draft"}});
  draft_ = text;
  isOpen_ = true;
  unread_ = 0;
  notify();
}

void QelController::toggle() {
  isOpen_ = !isOpen_;
  if (isOpen_) unread_ = 0;
  notify();
}

// With notifyNow false the state changes silently, and listeners hear of it at the next notify().
void QelController::setOpen(bool open, bool notifyNow) {
  if (open == isOpen_) return;
  isOpen_ = open;
  if (isOpen_) unread_ = 0;
  if (notifyNow) notify();
}

std::optional<QString> QelController::takeDraft() {
  // Hands the draft over once: a second call returns nothing until openWithDraft() stores another.
  return std::exchange(draft_, std::nullopt);
}

// Records under which account and epoch an operation began. current() turns false once reset() has
// raised epoch_ or the scope has lapsed, and the revision ties a later error to the account state
// it arose under. The check captures this, so the controller must outlive it.
QelController::Run QelController::capture() {
  Run run;
  run.epoch = epoch_;
  run.scope = MyAPI::captureAccountRequestScope();
  run.revision = qelRevisionNow();
  run.current = [this, epoch = run.epoch, scope = run.scope] {
    return epoch_ == epoch && scope->isCurrent();
  };
  return run;
}

// An error is noted only while the run is current. If just the scope has lapsed, the error is
// dropped but busy_ is still released.
void QelController::endRun(const Run& run, std::exception_ptr error) {
  if (error && run.current()) noteError(run.revision, qelErrorKey(error));
  // A newer epoch's operation may be running: its busy flag is not this one's.
  if (epoch_ != run.epoch) return;
  busy_ = false;
  notify();
}

void QelController::startBusy() {
  busy_ = true;
  errorKey_.reset();
  errorRevision_.reset();
  notify();
}

void QelController::setUnread(int count) {
  if (unread_ == count) return;
  unread_ = count;
  notify();
}

// The serial grows even when the same key comes again, so two equal errors in a row can be told
// apart.
void QelController::noteError(int revision, std::string key) {
  errorRevision_ = revision;
  errorKey_ = std::move(key);
  ++errorSerial_;
}

void QelController::showError(const std::string& key) {
  noteError(qelRevisionNow(), key);
  notify();
}

// Wraps a request in ownership checks. The one after the wait comes before the rethrow, so both an
// answer and a failure that arrive for a former account end as "qel_sign_in".
async::Task<Json> QelController::owned(QString path, QString method, std::optional<Json> body,
                                       ScopePtr scope, Check current) {
  if (!current()) throw FormatException("qel_sign_in");
  std::exception_ptr error;
  Json answer;
  try {
    auto request = MyAPI::assistantRequest(std::move(path), std::move(method), std::move(body),
                                           scope, current);
    answer = co_await std::move(request);
  } catch (...) {
    error = std::current_exception();
  }
  if (!current()) throw FormatException("qel_sign_in");
  if (error) std::rethrow_exception(error);
  co_return answer;
}

// Makes four posts at most: connection failures at retry 0, 1 and 2 lead to a wait, and the one at
// 3 is thrown. The body, request_id included, stays the same, so a post whose answer was lost is
// repeated under its old id.
async::Task<Json> QelController::postMessage(Json body, ScopePtr scope, Check current) {
  for (int retry = 0;; ++retry) {
    try {
      auto posting = owned(QStringLiteral("messages"), QStringLiteral("POST"), body, scope, current);
      co_return co_await std::move(posting);
    } catch (const QelRequestFailure& failure) {
      if (!failure.connectionFailed || retry >= 3 || !current()) throw;
    }
    // 1 s, 2 s, then 4 s before the next try.
    auto waiting = delay_(std::chrono::milliseconds(1000 << retry));
    co_await std::move(waiting);
    if (!current()) throw FormatException("qel_sign_in");
  }
}

// Returns true once the reply has been accepted into the conversation. False covers refused input,
// a failure and a run that went stale; the last leaves no error behind.
async::Task<bool> QelController::send(QString message, QString locale,
                                      std::optional<QString> screen, ClientState clientState) {
  const QString text = message.trimmed();
  if (busy_ || text.isEmpty()) co_return false;
  // The limit counts UTF-8 bytes, not characters: a Cyrillic letter takes two, so such a text
  // reaches it with half as many letters as an English one.
  if (static_cast<std::size_t>(text.toUtf8().size()) > kMessageMaxBytes) {
    showError("qel_message_too_long");
    co_return false;
  }
  const Run run = capture();
  const int epoch = run.epoch;
  const ScopePtr& scope = run.scope;
  const Check& current = run.current;
  startBusy();

  // Ends a stopped or failed send: only the epoch's own state is touched.
  auto finish = [this, epoch] {
    if (epoch_ != epoch) return;
    busy_ = false;
    notify();
  };

  std::exception_ptr error;
  try {
    // A kept request belongs to the account that wrote it. Once that scope has lapsed, it must not
    // go out under another one.
    if (pendingRequest_ && !(pendingScope_ && pendingScope_->isCurrent())) {
      pendingRequest_.reset();
      pendingScope_.reset();
    }
    Json body;
    if (pendingRequest_) {
      // The same request again, so the server can tell it is a repetition.
      body = *pendingRequest_;
    } else {
      auto checkout = resolveCheckout(scope, current);
      std::optional<Json> state;
      if (clientState) {
        auto reading = clientState();
        state = co_await std::move(reading);
      }
      const std::optional<QelCheckoutContext> context = co_await std::move(checkout);
      if (!current()) {
        finish();
        co_return false;
      }
      pendingScope_ = scope;
      body = Json::object();
      body["request_id"] = qelRequestId().toStdString();
      body["message"] = text.toStdString();
      body["locale"] = locale.toStdString();
      body["client_platform"] = "windows";
      body["client_actions"] = qelClientActions();
      // An unknown screen is sent as null, while a missing client_state is left out altogether.
      body["screen"] = screen ? Json(screen->toStdString()) : Json(nullptr);
      if (state) body["client_state"] = *state;
      // checkoutFieldsAccepted_ has three values: unset until a post has settled the question,
      // then true or false. Only false keeps the fields out, so an unset value leads to a try.
      if (context && checkoutFieldsAccepted_ != false) {
        const Json fields = context->requestFields();
        for (const auto& [key, value] : fields.items()) body[key] = value;
      }
      pendingRequest_ = body;
    }
    // Read from the body and not from context, since a resumed request carries the fields chosen
    // in an earlier call.
    const bool withCheckout = body.contains("install_channel") || body.contains("in_app_checkout");

    // Results of device actions go first, so the server can learn how they ended before it gets
    // the message. One that cannot be delivered stays queued and does not hold the message back.
    auto flushing = flushLocalResults();
    co_await std::move(flushing);
    if (!current()) {
      finish();
      co_return false;
    }

    Json answer;
    std::exception_ptr postError;
    try {
      auto posting = postMessage(body, scope, current);
      answer = co_await std::move(posting);
      if (current() && withCheckout) checkoutFieldsAccepted_ = true;
    } catch (...) {
      postError = std::current_exception();
    }
    if (postError) {
      bool repeat = false;
      try {
        std::rethrow_exception(postError);
      } catch (const QelRequestFailure& failure) {
        // A second post is allowed only if the first was rejected before execution, carried the
        // checkout fields, and no earlier post has shown that the server takes them. Otherwise the
        // fields are not the likely cause, or the message may already have run.
        repeat = failure.rejectedBeforeExecution() && withCheckout &&
                 checkoutFieldsAccepted_ != true && current();
      } catch (...) {
      }
      if (!repeat) std::rethrow_exception(postError);
      // The server refused the checkout fields: once more without them, and never again.
      body.erase("install_channel");
      body.erase("in_app_checkout");
      // The reduced body replaces the kept one, so resuming after another failure does not bring
      // the refused fields back.
      pendingRequest_ = body;
      auto again = postMessage(body, scope, current);
      answer = co_await std::move(again);
      if (current()) checkoutFieldsAccepted_ = false;
    }

    QelMessage reply = QelMessage::fromJson(qelField(answer, "message"));
    if (!current()) {
      finish();
      co_return false;
    }
    // A repeated request may return a reply that the list already holds. In that case neither
    // message is added a second time.
    const bool known = std::any_of(messages_.begin(), messages_.end(),
                                   [&](const QelMessage& m) { return m.id == reply.id; });
    if (!known) {
      QelMessage mine;
      // Id and text come from the body, not from the arguments: a resumed request still carries
      // the earlier call's text, and that is what the reply answers.
      mine.id = body["request_id"].get<std::string>();
      mine.role = "user";
      mine.text = body["message"].get<std::string>();
      if (!isOpen_ && reply.role == "assistant") ++unread_;
      messages_.push_back(std::move(mine));
      messages_.push_back(std::move(reply));
    }
    pendingRequest_.reset();
    pendingScope_.reset();
    finish();
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  if (epoch_ == epoch && scope->isCurrent()) {
    try {
      std::rethrow_exception(error);
    } catch (const QelRequestFailure& failure) {
      // A rejection before execution settles the matter, so the next send() builds a new request
      // with a new id. After other failures the server may have run the message, and the request
      // stays pending.
      if (failure.rejectedBeforeExecution()) {
        pendingRequest_.reset();
        pendingScope_.reset();
      }
    } catch (...) {
    }
    noteError(run.revision, qelErrorKey(error));
  }
  finish();
  co_return false;
}

async::Task<void> QelController::load(bool older) {
  // An older page needs a cursor. Once the server has sent none, asking for more does nothing.
  if (busy_ || (older && !nextCursor_)) co_return;
  const Run run = capture();
  const ScopePtr& scope = run.scope;
  const Check& current = run.current;
  // Detached, so the history does not wait for it; a context it manages to cache is ready for a
  // later send().
  async::detach(resolveCheckout(scope, current));
  startBusy();

  std::exception_ptr error;
  try {
    QString path = QStringLiteral("history?limit=50");
    if (older)
      path += QStringLiteral("&before=") +
              QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(*nextCursor_)));
    auto request = owned(path, QStringLiteral("GET"), std::nullopt, scope, current);
    const Json answer = co_await std::move(request);
    const Json& list = qelField(answer, "messages");
    if (!list.is_array()) throw FormatException("Invalid Qel response");
    std::vector<QelMessage> page;
    for (const Json& entry : list) page.push_back(QelMessage::fromJson(entry));
    if (current()) {
      // Both the capability and the exact path must match. exportHistory() builds its own path and
      // does not follow the one given here.
      historyExportAvailable_ =
          qelField(qelField(answer, "capabilities"), "history_export") == true &&
          qelField(answer, "history_export_url") == "/api/assistant/history/export";
      // The server's view of each action takes over, except where a local result waits.
      for (const QelMessage& m : page) {
        for (const QelAction& action : m.actions) {
          if (!queued(action.id)) actionStates_.erase(action.id);
          if (action.result.empty())
            actionResults_.erase(action.id);
          else
            actionResults_[action.id] = action.result;
          // Any status but "processing" is a definite answer, so act() no longer has to refuse the
          // action as uncertain.
          if (action.status != "processing") {
            uncertainActions_.erase(action.id);
            uncertainRevisions_.erase(action.id);
          }
        }
      }
      // A plain load replaces the list, while an older page goes in front without repeats. With
      // messages 3 and 4 shown and a page of 2 and 3, only 2 is new, and the list becomes 2, 3, 4.
      if (!older) messages_.clear();
      std::vector<QelMessage> fresh;
      for (QelMessage& m : page) {
        const bool shown = std::any_of(messages_.begin(), messages_.end(),
                                       [&](const QelMessage& e) { return e.id == m.id; });
        if (!shown) fresh.push_back(std::move(m));
      }
      messages_.insert(messages_.begin(), std::make_move_iterator(fresh.begin()),
                       std::make_move_iterator(fresh.end()));
      const Json& next = qelField(answer, "next_cursor");
      nextCursor_ = next.is_string() ? std::optional<std::string>(next.get<std::string>())
                                     : std::nullopt;
      loaded_ = true;
    }
  } catch (...) {
    error = std::current_exception();
  }
  endRun(run, error);
}

async::Task<void> QelController::clear() {
  if (busy_) co_return;
  const Run run = capture();
  const ScopePtr& scope = run.scope;
  const Check& current = run.current;
  startBusy();
  std::exception_ptr error;
  try {
    auto request =
        owned(QStringLiteral("history"), QStringLiteral("DELETE"), std::nullopt, scope, current);
    co_await std::move(request);
    if (current()) {
      // This raises epoch_ and lowers busy_, so endRun() below finds a foreign epoch and changes
      // nothing. loaded_ must be set afterwards because reset() clears it.
      reset();
      // The empty conversation needs no load.
      loaded_ = true;
      notify();
    }
  } catch (...) {
    error = std::current_exception();
  }
  endRun(run, error);
}

// Raising epoch_ makes checks captured earlier fail, so coroutines still waiting leave the new
// state alone when they resume. Clearing localFlush_ only drops the handle; a running flush ends
// by its own epoch test. isOpen_, errorSerial_ and checkoutFieldsAccepted_ survive, and
// resetForTesting() clears them as well.
void QelController::reset() {
  ++epoch_;
  localResults_.clear();
  localFlush_ = {};
  unread_ = 0;
  messages_.clear();
  actionStates_.clear();
  actionResults_.clear();
  confirmRequestIds_.clear();
  uncertainActions_.clear();
  uncertainRevisions_.clear();
  loaded_ = false;
  busy_ = false;
  errorKey_.reset();
  errorRevision_.reset();
  nextCursor_.reset();
  historyExportAvailable_ = false;
  pendingRequest_.reset();
  pendingScope_.reset();
  checkoutScope_.reset();
  draft_.reset();
  checkoutContext_.reset();
  checkoutLoad_ = {};
  notify();
}

// Callers without a check of their own share a read that is under way. A caller that brings one
// starts a new read, tied to that check. An empty accountScope means the account of this moment.
async::Task<std::optional<QelCheckoutContext>> QelController::resolveCheckout(ScopePtr accountScope,
                                                                              Check isCurrent) {
  const ScopePtr scope = accountScope ? accountScope : MyAPI::captureAccountRequestScope();
  const int epoch = epoch_;
  const Check test = [this, epoch, scope, isCurrent] {
    return epoch_ == epoch && scope->isCurrentNativeSession() && (!isCurrent || isCurrent());
  };
  if (!test()) co_return std::nullopt;
  // The cached context belongs to one native session and is dropped with it, together with any
  // read still running for it.
  if (checkoutScope_ && !checkoutScope_->isCurrentNativeSession()) {
    checkoutContext_.reset();
    checkoutLoad_ = {};
    checkoutScope_.reset();
  }
  if (checkoutContext_) co_return checkoutContext_;
  if (checkoutLoad_.valid() && !isCurrent) {
    auto shared = checkoutLoad_.get();
    std::optional<QelCheckoutContext> context = co_await std::move(shared);
    if (!test()) co_return std::nullopt;
    co_return context;
  }
  checkoutScope_ = scope;
  const int serial = ++checkoutLoadSerial_;
  SharedTask<std::optional<QelCheckoutContext>> load(readCheckout(scope, test, serial));
  // A read that finished at once has already been through readCheckout(), which empties the slot.
  // Storing it now would leave a finished load for later callers.
  if (!load.isDone()) checkoutLoad_ = load;
  auto shared = load.get();
  std::optional<QelCheckoutContext> context = co_await std::move(shared);
  if (!test()) co_return std::nullopt;
  co_return context;
}

async::Task<std::optional<QelCheckoutContext>> QelController::readCheckout(ScopePtr scope,
                                                                           Check test, int serial) {
  std::optional<QelCheckoutContext> context;
  if (readCheckoutContext_) {
    try {
      auto reading = readCheckoutContext_(scope, test);
      context = co_await std::move(reading);
    } catch (...) {
      // A failed read counts as having no context, so the message goes out without checkout fields
      // instead of failing.
      context.reset();
    }
  }
  // Only the latest read may empty the slot. An older one that ends late carries a lower serial
  // and must not drop its successor.
  if (checkoutLoadSerial_ == serial) checkoutLoad_ = {};
  // A context without accountRead is returned to this caller but not cached, so the next call
  // reads again.
  if (test() && context && context->accountRead) {
    checkoutContext_ = context;
    notify();
  }
  co_return context;
}

// --- actions

async::Task<std::optional<Json>> QelController::act(QelAction action, bool cancel) {
  // An uncertain action is refused here until load() brings a status other than "processing" for
  // it.
  if (busy_ || !action.isPending() || uncertainActions_.contains(action.id)) co_return std::nullopt;
  const Run run = capture();
  const int epoch = run.epoch;
  const ScopePtr& scope = run.scope;
  const Check& current = run.current;
  startBusy();

  QString path = QStringLiteral("actions/") + qelPathId(action.id);
  Json body = Json::object();
  if (cancel) {
    path += QStringLiteral("/cancel");
  } else {
    path += QStringLiteral("/confirm");
    // One id for every confirmation of this action, so the server runs it once.
    auto [entry, created] = confirmRequestIds_.try_emplace(action.id);
    if (created) entry->second = qelRequestId();
    body["request_id"] = entry->second.toStdString();
  }
  std::exception_ptr error;
  try {
    auto request = owned(path, QStringLiteral("POST"), body, scope, current);
    const Json answer = co_await std::move(request);
    QelAction settled = QelAction::fromJson(qelField(answer, "action"));
    const Json& result = qelField(answer, "result");
    if (current()) {
      actionStates_.insert_or_assign(action.id, std::move(settled));
      // A result that is not an object becomes an empty one, so the caller can tell a settled
      // action from a failed or stale one, which gives nullopt.
      actionResults_[action.id] = result.is_object() ? result : Json::object();
      busy_ = false;
      notify();
      co_return actionResults_[action.id];
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error && current()) {
    // The server may have run a confirmation whose answer was lost: its state is unknown.
    noteError(run.revision, cancel ? qelErrorKey(error) : std::string("qel_check_status"));
    // A cancellation that failed is not marked, so it can be tried again.
    if (!cancel) {
      uncertainActions_.insert(action.id);
      uncertainRevisions_[action.id] = run.revision;
    }
  }
  if (epoch_ == epoch) {
    busy_ = false;
    notify();
  }
  co_return std::nullopt;
}

// The copy loses requiresConfirmation. reportLocal() tests that flag and must therefore be given
// the original action.
QelAction QelController::localState(const QelAction& action, const char* status) {
  QelAction state = action;
  state.status = status;
  state.requiresConfirmation = false;
  return state;
}

// Runs a device action through perform and records how it ended. An outcome counts only if the
// epoch and operation are still this call's own, the scope is current and the caller's origin
// check holds. busy_ depends on the first of these alone, so that a lapsed scope does not leave it
// set.
async::Task<bool> QelController::actLocal(QelAction action, Perform perform, Check originCurrent,
                                          FailureKey failureKey) {
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  if (!scope->isCurrent() || !originCurrent() || busy_) co_return false;
  const auto known = actionStates_.find(action.id);
  // A state recorded here outranks the action passed in, which may be an old copy: one already
  // marked "completed" is not run again.
  const QelAction state = known != actionStates_.end() ? known->second : action;
  if (!state.isPending() || !isQelLocalKind(state.kind)) co_return false;
  const int epoch = epoch_;
  const int operation = ++localOperation_;
  const int revision = qelRevisionNow();
  const Check owns = [this, epoch, operation] {
    return epoch_ == epoch && localOperation_ == operation;
  };
  const Check test = [owns, scope, originCurrent] {
    return owns() && scope->isCurrent() && originCurrent();
  };
  actionStates_.insert_or_assign(action.id, localState(state, "processing"));
  startBusy();

  bool succeeded = false;
  bool threw = false;
  try {
    auto running = perform(test);
    succeeded = co_await std::move(running);
  } catch (...) {
    threw = true;
    succeeded = false;
  }
  // Sampled once, before the notifications below, so the return value agrees with whether the
  // outcome was recorded.
  const bool applies = test();
  if (applies) {
    if (succeeded) {
      completeLocal(state, scope);
    } else {
      std::optional<std::string> key;
      // The caller is asked for a reason only when perform returned false. After an exception the
      // general key is used.
      if (!threw && failureKey) key = failureKey();
      const std::string shown = key.value_or("qel_vpn_action_failed");
      actionStates_.insert_or_assign(action.id, localState(state, "failed"));
      noteError(revision, shown);
      reportLocal(state, "failed", shown, scope);
    }
  }
  if (owns()) {
    // The outcome was not recorded, so the local "processing" mark is removed; otherwise the
    // action would look busy for good.
    if (!(scope->isCurrent() && originCurrent())) {
      const auto entry = actionStates_.find(action.id);
      if (entry != actionStates_.end() && entry->second.status == "processing")
        actionStates_.erase(entry);
    }
    busy_ = false;
    notify();
  }
  co_return applies && succeeded;
}

void QelController::completeLocal(const QelAction& action, ScopePtr scope) {
  if (!scope) scope = MyAPI::captureAccountRequestScope();
  if (!scope->isCurrent()) return;
  actionStates_.insert_or_assign(action.id, localState(action, "completed"));
  reportLocal(action, "completed", std::nullopt, scope);
  notify();
}

// Queues the outcome and starts a flush. There is one entry per action: a later result takes the
// earlier one's place in the queue. Being a new shared pointer, it also makes the check of a post
// still under way for the old result fail.
void QelController::reportLocal(const QelAction& action, const std::string& status,
                                std::optional<std::string> errorCode, ScopePtr scope) {
  // Actions that asked for a confirmation report through it, not here.
  if (!scope->isCurrent() || action.requiresConfirmation) return;
  if (!action.isDeviceKind()) return;
  Json payload{{"status", status}};
  // Only short plain codes are sent. "qel_vpn_action_failed" passes, while a sentence with spaces
  // is left out and the status goes alone.
  static const QRegularExpression codeForm(QStringLiteral("^[A-Za-z0-9_]{1,64}$"));
  if (errorCode && codeForm.match(QString::fromStdString(*errorCode)).hasMatch())
    payload["error_code"] = *errorCode;
  auto result = std::make_shared<const LocalResult>(LocalResult{scope, std::move(payload)});
  const auto it = std::find_if(localResults_.begin(), localResults_.end(),
                               [&](const auto& entry) { return entry.first == action.id; });
  if (it != localResults_.end())
    it->second = std::move(result);
  else
    localResults_.emplace_back(action.id, std::move(result));
  async::detach(flushLocalResults());
}

QelController::LocalResultPtr QelController::queued(const std::string& id) const {
  for (const auto& [key, result] : localResults_)
    if (key == id) return result;
  return nullptr;
}

// Compares the pointer as well as the id, so a result that was replaced during its post stays
// queued after the old one has been delivered.
void QelController::evict(const std::string& id, const LocalResultPtr& result) {
  const auto it = std::find_if(localResults_.begin(), localResults_.end(), [&](const auto& entry) {
    return entry.first == id && entry.second == result;
  });
  if (it != localResults_.end()) localResults_.erase(it);
}

// Starts a flush or joins the running one. Two loops at once would post the same front entry
// twice. A result added meanwhile needs no flush of its own, because the loop reads the front of
// the queue again each round.
async::Task<void> QelController::flushLocalResults() {
  if (!localFlush_.valid() || localFlush_.isDone()) {
    SharedTask<std::monostate> flush(sendLocalResults(epoch_));
    if (!flush.isDone()) localFlush_ = flush;
    auto waiting = flush.get();
    co_await std::move(waiting);
    co_return;
  }
  auto running = localFlush_.get();
  co_await std::move(running);
}

// Sends from the front, one at a time. An evicted entry lets the loop go on, while a failure that
// may pass stops it, which keeps that entry and those behind it in order.
async::Task<std::monostate> QelController::sendLocalResults(int epoch) {
  while (!localResults_.empty() && epoch_ == epoch) {
    // These are copies, because localResults_ may change while the post is awaited.
    const auto [id, result] = localResults_.front();
    if (!result->scope->isCurrent()) {
      evict(id, result);
      continue;
    }
    const Check current = [this, epoch, id = id, result = result] {
      return epoch_ == epoch && queued(id) == result;
    };
    const QString path = QStringLiteral("actions/") + qelPathId(id) + QStringLiteral("/result");
    std::exception_ptr error;
    try {
      auto posting = MyAPI::assistantRequest(path, QStringLiteral("POST"), result->payload,
                                             result->scope, current);
      co_await std::move(posting);
    } catch (...) {
      error = std::current_exception();
    }
    if (epoch_ != epoch) break;
    if (!error) {
      evict(id, result);
      continue;
    }
    if (!result->scope->isCurrent()) {
      evict(id, result);
      continue;
    }
    // Zero stands for a failure without a status, such as a lost connection. It matches none of
    // the final codes below, so the result is kept.
    int status = 0;
    try {
      std::rethrow_exception(error);
    } catch (const QelRequestFailure& failure) {
      status = failure.statusCode.value_or(0);
    } catch (...) {
    }
    // The server will never take these; everything else waits for the next flush.
    if (status == 400 || status == 404 || status == 409 || status == 410) {
      evict(id, result);
      continue;
    }
    qDebug().noquote() << "[QEL] local result kept for a later flush:" << path;
    break;
  }
  // After a reset() the slot may already hold the new epoch's flush, which this one must leave in
  // place.
  if (epoch_ == epoch) localFlush_ = {};
  co_return std::monostate{};
}

// --- history export

async::Task<std::string> QelController::exportHistory() {
  // Unlike load(), this leaves busy_ and messages_ as they are, and its failures reach the caller
  // as exceptions instead of going through noteError().
  if (!historyExportAvailable_ || busy_) throw FormatException("qel_unavailable");
  const Run run = capture();
  const ScopePtr& scope = run.scope;
  const Check& current = run.current;
  Json messages = Json::array();
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  for (;;) {
    QString path = QStringLiteral("history/export");
    if (cursor)
      path += QStringLiteral("?before=") +
              QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(*cursor)));
    auto request = owned(path, QStringLiteral("GET"), std::nullopt, scope, current);
    const Json page = co_await std::move(request);
    if (!current()) throw FormatException("qel_sign_in");
    const Json& list = qelField(page, "messages");
    if (!list.is_array()) throw FormatException("qel_unavailable");
    // Entries of another shape or role are skipped without failing the export. Fields are copied
    // by name, so anything else the server sends stays out of the document.
    for (const Json& entry : list) {
      if (!entry.is_object()) continue;
      const Json& role = qelField(entry, "role");
      if (role != "user" && role != "assistant") continue;
      if (!qelField(entry, "text").is_string()) continue;
      Json actions = Json::array();
      const Json& listed = qelField(entry, "actions");
      if (listed.is_array())
        for (const Json& a : listed)
          if (a.is_object())
            actions.push_back({{"action_id", qelField(a, "action_id")},
                               {"kind", qelField(a, "kind")},
                               {"title", qelField(a, "title")},
                               {"status", qelField(a, "status")}});
      messages.push_back({{"id", qelField(entry, "id")},
                          {"role", role},
                          {"text", qelField(entry, "text")},
                          {"created_at", qelField(entry, "created_at")},
                          {"actions", std::move(actions)}});
    }
    const Json& next = qelField(page, "next_cursor");
    if (!next.is_string() || next.get_ref<const std::string&>().empty()) break;
    cursor = next.get<std::string>();
    // A server that repeats itself or never ends is not followed for ever.
    if (!cursors.insert(*cursor).second || static_cast<int>(cursors.size()) > kExportMaxCursors)
      throw FormatException("qel_unavailable");
  }
  const Json document{{"schema", 1}, {"messages", std::move(messages)}};
  std::string text = document.dump(2);
  // Measured in bytes after indentation, as the caller will get it.
  if (text.size() > kExportMaxBytes) throw FormatException("qel_unavailable");
  co_return text;
}

// --- home hooks

void QelController::installHomeHooks(const void* owner, ProtocolSwitch protocolSwitch,
                                     SelectedService selectedService) {
  hooksOwner_ = owner;
  protocolSwitch_ = std::move(protocolSwitch);
  // Copied here because the same function is moved into MyVPN below; moving it here first would
  // leave that hook empty.
  selectedService_ = selectedService;
  // With no service active, the connection manager keeps the core off the
  // home page's selection.
  MyVPN::selectedServiceIdHook = std::move(selectedService);
}

void QelController::clearHomeHooks(const void* owner) {
  // The owner is compared, not used. A page that closes after another has installed its hooks must
  // not remove the newer ones.
  if (hooksOwner_ != owner) return;
  hooksOwner_ = nullptr;
  protocolSwitch_ = nullptr;
  selectedService_ = nullptr;
  MyVPN::selectedServiceIdHook = nullptr;
}

void QelController::resetForTesting() {
  reset();
  isOpen_ = false;
  errorSerial_ = 0;
  checkoutFieldsAccepted_.reset();
  localOperation_ = 0;
}

}  // namespace tolvan::app
