/*
 * Stands between the assistant's controller and its panel: controller state becomes values for the
 * view, and button presses become controller calls, VPN steps, pages and payments. Controller and
 * account changes arrive through listeners, which update input and scrolling and then raise
 * changed(). Longer work runs as detached coroutines that copy the life flag, and often the
 * conversation epoch, before they suspend, and compare them on resuming, because the object,
 * account or conversation may have gone meanwhile. Device steps receive the same test as a
 * closure, so they can stop midway.
 */
#include "app/features/assistant/qel_workspace.h"

#include <QDebug>
#include <QQmlEngine>
#include <algorithm>
#include <cmath>

#include "app/features/assistant/qel_controller.h"
#include "app/features/assistant/qel_device_actions.h"
#include "app/features/assistant/qel_navigation.h"
#include "app/features/assistant/qel_pages.h"
#include "app/features/assistant/qel_review_details.h"
#include "app/features/assistant/qel_voice_engine.h"
#include "app/features/checkout/checkout_window.h"
#include "app/features/checkout/invite_after_payment.h"
#include "app/features/support/support_routes.h"
#include "app/localization/translations.h"
#include "app/models/store_quote_match.h"
#include "app/models/vpn_package_model.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/app_lifecycle.h"
#include "app/services/client_identity.h"
#include "app/services/connection_check.h"
#include "app/services/my_api.h"
#include "app/services/my_purch.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/qel_action_params.h"
#include "app/services/translate.h"
#include "app/services/vpn_diagnostics.h"
#include "app/utils/link_pages.h"
#include "app/utils/my_navigator.h"
#include "app/widgets/snack_bars.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

using Json = models::Json;
using services::MyAPI;
using services::MyPurch;
using services::ScopePtr;

namespace {

QString t(const QString& key) { return services::tr(key); }
QString t(const std::string& key) { return services::tr(QString::fromStdString(key)); }
QString t(const char* key) { return services::tr(QString::fromUtf8(key)); }

const char* const kPrompts[] = {"qel_prompt_vpn", "qel_prompt_services", "qel_prompt_payments",
                                "qel_prompt_help"};

// Reads an id that may arrive as text or as a number: "42" and 42 both give "42", and 1.5 gives
// its JSON text. Integers are tested before other numbers because is_number holds for both. Null,
// booleans, arrays and objects give none.
std::optional<std::string> textParameter(const Json& parameters, const char* key) {
  const Json& value = qelField(parameters, key);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

// Connects or disconnects for a device action and waits until the VPN
// reports that state; false when it did not or the work stopped being current.
async::Task<bool> qelDeviceStep(std::function<bool()> origin, ScopePtr scope, bool connect,
                                Json parameters, std::function<bool()> runnerCheck) {
  // Both the conversation that asked and the runner of the step must still want it. An empty
  // runnerCheck counts as consent. The captures are copies, so the test stays usable across
  // suspensions.
  const std::function<bool()> check = [origin, runnerCheck] {
    return origin() && (!runnerCheck || runnerCheck());
  };
  if (!check()) co_return false;
  std::function<bool()> confirmCheck = check;
  bool result = false;
  if (connect) {
    // A connect works under an owned attempt, and from here on confirmCheck also asks whether that
    // attempt is still current. The status confirmation at the end uses the same test, so a
    // replaced attempt cannot report success.
    const ApplyPtr attempt = MyVPN::beginOwnedConfigurationApply(check);
    confirmCheck = [check, attempt] { return check() && attempt->isCurrent(); };
    const std::optional<std::string> wanted = textParameter(parameters, "service_id");
    // Holds a thrown error so that finish() is called on the attempt whether the work returned or
    // threw. The error is passed on afterwards.
    std::exception_ptr error;
    try {
      auto listing = MyAPI::getActiveServices(scope, true, confirmCheck);
      const auto services = co_await std::move(listing);
      if (confirmCheck()) {
        for (const auto& s : services.data.value_or(std::vector<models::ActiveService>{})) {
          // With a service_id just that service qualifies; without one the first connectable
          // service is taken. For A (not connectable) and B (connectable), no id picks B, while
          // asking for A picks nothing and result stays false. One service is tried, with no
          // fallback to the next.
          if ((wanted && s.id != *wanted) || !MyVPN::canConnect(s)) continue;
          auto connecting = MyVPN::connectServiceHeld(s, attempt);
          result = co_await std::move(connecting);
          break;
        }
      }
    } catch (...) {
      error = std::current_exception();
    }
    attempt->finish();
    if (error) std::rethrow_exception(error);
  } else {
    auto stopping = MyVPN::disconnect(check, false, DisconnectSource::qel);
    // Read after disconnect() has been called and before it is awaited, so a change the call makes
    // before returning is already included. A later change of the revision means another intent
    // took over, and confirmCheck then fails.
    const int revision = MyVPN::intentRevision;
    confirmCheck = [check, revision] { return check() && MyVPN::intentRevision == revision; };
    result = co_await std::move(stopping);
  }
  // A true result merely leads to the confirmation: the action succeeds when the VPN's own status
  // reports the wanted state while confirmCheck still holds.
  if (!result || !confirmCheck()) co_return false;
  auto confirming = confirmQelDeviceState(
      connect ? vpn::ConnectionStatus::connected : vpn::ConnectionStatus::disconnected,
      confirmCheck, [confirmCheck] { return MyVPN::status(confirmCheck, true); });
  co_return co_await std::move(confirming);
}

async::Task<std::optional<std::vector<models::ActiveService>>> qelLoadServices(
    ScopePtr scope, std::function<bool()> check) {
  // None means that the work is stale or the list could not be had, which differs from an empty
  // list, where the account has no services. The test is repeated after the request because the
  // account may change during it.
  if (!check()) co_return std::nullopt;
  auto listing = MyAPI::getActiveServices(scope, true, check);
  auto services = co_await std::move(listing);
  if (!check() || !services.data) co_return std::nullopt;
  co_return *services.data;
}

// Switches the protocol for a device action; `failure` holds why it did not.
async::Task<bool> qelProtocolStep(std::function<bool()> origin, ScopePtr scope,
                                  std::shared_ptr<std::optional<QelProtocolFailure>> failure,
                                  Json parameters, std::function<bool()> runnerCheck) {
  const std::function<bool()> check = [origin, runnerCheck] {
    return origin() && (!runnerCheck || runnerCheck());
  };
  if (!check()) co_return false;
  QelSetProtocolSteps steps;
  // The service in use comes first, then the one named by the controller's hook. With neither,
  // none is returned.
  steps.selectedServiceId = []() -> std::optional<std::string> {
    if (!MyVPN::activeServiceId.empty()) return MyVPN::activeServiceId;
    if (const auto& hook = QelController::selectedServiceHook()) return hook();
    return std::nullopt;
  };
  steps.canUse = [](const models::ActiveService& s, vpn::VPNProtocolType p) {
    const auto available = MyVPN::availableProtocolsForService(s);
    // Being offered for the service is not enough: the service must also be connectable with this
    // very protocol.
    return std::find(available.begin(), available.end(), p) != available.end() &&
           MyVPN::canConnect(s, p);
  };
  steps.originCurrent = check;
  steps.loadServices = [scope, check] { return qelLoadServices(scope, check); };
  steps.parameters = std::move(parameters);
  steps.readStatus = [](QelCheck c) { return MyVPN::status(std::move(c), true); };
  // An empty hook is not copied in, so the value that steps came with stays in place.
  if (const auto& hook = QelController::protocolSwitchHook()) steps.switchProtocol = hook;
  // The reason is stored through the shared pointer because the returned bool cannot carry it. An
  // empty optional means the switch worked, yet the step still returns false if the check has
  // lapsed by then.
  auto switching = runQelSetProtocol(std::move(steps));
  *failure = co_await std::move(switching);
  co_return check() && !failure->has_value();
}

}  // namespace

// Worked example: 800 available in a window of 900 gives a gap of min(120, 56) = 56 and a compact
// height of min(462, 468, 744) = 462. Dragged to 631, the panel is 169 of 338 along the way, so f
// is 0.5 and the top margin is 28.
QelPanelGeometry QelPanelGeometry::of(double available, double window, bool expanded,
                                      std::optional<double> dragHeight) {
  QelPanelGeometry g;
  g.topGap = std::min(0.15 * available, 56.0);
  g.compact = std::min({0.46 * window + 48, 468.0, available - g.topGap});
  // Also guards the division for f and keeps the clamp bounds in order. Since compact is at most
  // available minus topGap, this turns false just for a tiny or empty area.
  g.resizable = available - g.compact > 1;
  // A drag under way wins over the expanded flag, so the panel follows the pointer until the drag
  // ends and selectHeight() clears the height.
  const double target = dragHeight ? *dragHeight : expanded ? available : g.compact;
  // A panel that cannot grow keeps the compact height.
  g.height = g.resizable ? std::clamp(target, g.compact, available) : g.compact;
  // Runs from 0 at the compact height to 1 at full height, so the top margin shrinks evenly to
  // nothing as the panel grows.
  const double f = g.resizable ? (g.height - g.compact) / (available - g.compact) : 0;
  g.topMargin = g.topGap * (1 - f);
  return g;
}

bool qelDragExpands(double height, double compact, double available,
                    std::optional<double> flingVelocity) {
  // A fling of at least 350 decides by its sign alone, positive meaning expand. A slower one falls
  // through to the position: between 462 and 800 the midpoint is 631, and a panel at exactly 631
  // expands.
  if (flingVelocity && std::abs(*flingVelocity) >= 350) return *flingVelocity > 0;
  return height >= (compact + available) / 2;
}

std::string qelPrimaryLabelKey(const QelAction& action) {
  // Tested before the kinds, so a connect that needs confirmation is labelled as a confirmation
  // and not as a connect.
  if (action.requiresConfirmation) return "qel_confirm";
  if (action.kind == "app_vpn_connect") return "qel_connect";
  if (action.kind == "app_vpn_disconnect") return "qel_disconnect";
  if (action.kind == "app_set_protocol") return "qel_set_protocol";
  return "qel_open";
}

QString qelStatusText(const QelAction& action) {
  // card() asks for this text after isPending() has said no, so a status that still reads pending
  // is one that can no longer be acted on, and it is shown as expired.
  const std::string status = action.status == "pending" ? "expired" : action.status;
  QString text = t("qel_status_" + status);
  // The result's message is appended for this error code alone. A message of mere blanks is
  // dropped, so the text does not end in a bare colon.
  if (status == "failed" && qelField(action.result, "error_code") == "assistant_action_rejected") {
    const Json& message = qelField(action.result, "message");
    if (message.is_string()) {
      const QString trimmed = QString::fromStdString(message.get<std::string>()).trimmed();
      if (!trimmed.isEmpty()) text += QStringLiteral(": ") + trimmed;
    }
  }
  return text;
}

QString qelMessageLocale(const QString& languageCode) {
  // Two letters decide, whatever region follows: "zh-Hans" becomes "zh" and yields "cn", "RU"
  // yields "ru". Other codes, and an empty one, yield "en".
  const QString code = languageCode.left(2).toLower();
  if (code == QLatin1String("ru")) return QStringLiteral("ru");
  if (code == QLatin1String("zh")) return QStringLiteral("cn");
  return QStringLiteral("en");
}

QelWorkspaceState::QelWorkspaceState(QObject* parent)
    : QelWorkspaceState(QelController::instance(), parent) {}

QelWorkspaceState::QelWorkspaceState(QelController& controller, QObject* parent)
    : QObject(parent), controller_(controller) {
  // Taken before followConversation() runs, so a panel already open at construction does not count
  // as just opened.
  wasOpen_ = controller_.isOpen();
  // A notification already under way may still call a removed listener: the life flag ends it.
  controllerListener_ = controller_.changes.addListener([this, life = life_](int) {
    if (!*life) return;
    followConversation();
    Q_EMIT changed();
  });
  accountListener_ = MyAPI::accountRevision().addListener([this, life = life_](int) {
    if (!*life) return;
    accountChanged();
    Q_EMIT changed();
  });
  // Leaving the foreground ends a dictation as its stop button would.
  lifecycleListener_ =
      services::AppLifecycle::instance().state().addListener([life = life_](const std::string& s) {
        // An empty state and "resumed" are ignored. The closure needs the life flag alone, so it
        // does not capture this object.
        if (*life && !s.empty() && s != "resumed") qelVoiceHandleBackgrounded();
      });
  // Pages that hand a prepared text to support give it to the assistant.
  SupportRoutes::openAssistantWithDraft = [](const QString& draft) {
    // Goes through the controller instance and captures nothing, so the hook can still be called
    // after this object is gone.
    QelController::instance().openWithDraft(draft);
  };
  // Picks up a draft left before this object existed and records the newest message, against which
  // later changes are compared.
  followConversation();
}

QelWorkspaceState::~QelWorkspaceState() {
  *life_ = false;
  controller_.changes.removeListener(controllerListener_);
  MyAPI::accountRevision().removeListener(accountListener_);
  services::AppLifecycle::instance().state().removeListener(lifecycleListener_);
  // Wakes a runClear() still waiting for its answer. The life flag has to be false by now, since
  // the resumed coroutine tests it before it touches a member.
  if (clearAnswer_) clearAnswer_->complete(false);
}

bool QelWorkspaceState::open() const { return controller_.isOpen(); }
bool QelWorkspaceState::busy() const { return controller_.busy(); }
bool QelWorkspaceState::signedIn() const { return MyAPI::auth(); }
bool QelWorkspaceState::hasOlder() const { return controller_.nextCursor().has_value(); }
bool QelWorkspaceState::canClear() const { return !busy() && !controller_.messages().empty(); }
bool QelWorkspaceState::exportAvailable() const {
  return controller_.historyExportAvailable() && signedIn();
}
bool QelWorkspaceState::pendingRequest() const { return controller_.pendingRequest().has_value(); }
int QelWorkspaceState::accountRevision() const { return MyAPI::accountRevision().value(); }
// While a request is pending, sendText() sends that request's text instead of the input, so typing
// is held back until it is settled.
bool QelWorkspaceState::inputEnabled() const { return !busy() && !pendingRequest(); }
bool QelWorkspaceState::voiceEnabled() const { return open() && signedIn() && !busy(); }
// Unlike voiceEnabled() this does not ask for an open panel, but it does refuse while a request is
// pending, because dictated text could not be sent then.
bool QelWorkspaceState::voiceCanStart() const {
  return signedIn() && !busy() && !pendingRequest();
}

QString QelWorkspaceState::errorText() const {
  const auto& key = controller_.errorKey();
  return key ? t(*key) : QString();
}

// Zero stands for no error revision, and noticeCurrent() rejects zero outright.
int QelWorkspaceState::errorRevision() const { return controller_.errorRevision().value_or(0); }
int QelWorkspaceState::errorSerial() const { return controller_.errorSerial(); }
int QelWorkspaceState::epoch() const { return controller_.epoch(); }

QString QelWorkspaceState::replyText() const {
  const auto& messages = controller_.messages();
  // Searches from the newest message back, so the latest assistant text is returned even when the
  // user has written since. Without one the result is empty.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == "assistant") return QString::fromStdString(it->text);
  return {};
}

void QelWorkspaceState::setInput(const QString& text) {
  // Setting an equal text raises no signal, so a field that writes back the value it was just
  // given does not start a loop.
  if (text == input_) return;
  input_ = text;
  Q_EMIT inputChanged();
}

void QelWorkspaceState::setWindowWidth(double width) {
  if (width == windowWidth_) return;
  windowWidth_ = width;
  Q_EMIT changed();
}

QVariantList QelWorkspaceState::prompts() const {
  QVariantList out;
  for (const char* key : kPrompts) {
    const QString k = QString::fromLatin1(key);
    // During the connection check the help prompt changes its label but keeps its key, so prompt()
    // still receives the same name.
    const bool help = k == QLatin1String("qel_prompt_help");
    out.push_back(QVariantMap{
        {"key", k},
        {"label", t(help && checkingConnection_ ? QStringLiteral("qel_checking_connection") : k)}});
  }
  return out;
}

std::optional<QelAction> QelWorkspaceState::shownAction(const std::string& id) const {
  // The controller's recorded state takes precedence over the copy inside a message, which dates
  // from when the message came. None means the id is in neither place.
  if (auto it = controller_.actionStates().find(id); it != controller_.actionStates().end())
    return it->second;
  for (const QelMessage& m : controller_.messages())
    for (const QelAction& a : m.actions)
      if (a.id == id) return a;
  return std::nullopt;
}

int QelWorkspaceState::noticeIdentity(const std::string& actionId) {
  auto it = noticeIdentities_.find(actionId);
  // An action keeps its first number for as long as the map holds it. accountChanged() empties the
  // map but leaves the serial running: with A as 1 and B as 2, A seen again after a change becomes
  // 3, so numbers are not reused between accounts.
  if (it == noticeIdentities_.end()) it = noticeIdentities_.emplace(actionId, ++noticeSerial_).first;
  return it->second;
}

QVariantMap QelWorkspaceState::card(const QelAction& action) {
  QVariantMap c{{"id", QString::fromStdString(action.id)},
                {"kind", QString::fromStdString(action.kind)},
                {"title", qelCardTitle(action)},
                {"description", qelCardDescription(action)},
                {"details", QelReviewDetails(action.parameters, action.kind).build()}};
  Json result = action.result;
  // A result recorded by the controller replaces the one in the action. pay() applies the same
  // precedence, so the button and the payment use the same address.
  if (auto it = controller_.actionResults().find(action.id); it != controller_.actionResults().end())
    result = it->second;
  // Independent of the card's state below: a settled or uncertain card can also carry a pay label.
  // An empty label means no payment is offered.
  const bool payable = qelShowsPayButton(controller_) &&
                       qelPaymentUri(qelField(result, "payment_url")).has_value();
  c["payLabel"] = payable ? qelPayLabel(action) : QString();
  // Comes before the pending test, so an action with an unknown outcome shows the check-status
  // notice and gets no button to run it again, even if it still reads as pending.
  if (controller_.uncertainActions().contains(action.id)) {
    c["state"] = "uncertain";
    c["statusText"] = t("qel_check_status");
    c["noticeIdentity"] = noticeIdentity(action.id);
    const auto revision = controller_.uncertainRevisions().find(action.id);
    c["noticeRevision"] =
        revision == controller_.uncertainRevisions().end() ? 0 : revision->second;
  } else if (action.isPending()) {
    c["state"] = "pending";
    c["primaryLabel"] = t(qelPrimaryLabelKey(action));
    // An action that runs without confirmation has nothing to decline, so its card gets no cancel
    // button.
    c["cancellable"] = action.requiresConfirmation;
  } else {
    c["state"] = "settled";
    c["statusText"] = qelStatusText(action);
  }
  return c;
}

QVariantList QelWorkspaceState::messages() {
  QVariantList out;
  for (const QelMessage& m : controller_.messages()) {
    QVariantList cards;
    // Each action is looked up again by id, so a card shows the current state, falling back to the
    // message's copy when the lookup finds nothing.
    for (const QelAction& a : m.actions) cards.push_back(card(shownAction(a.id).value_or(a)));
    out.push_back(QVariantMap{{"id", QString::fromStdString(m.id)},
                              {"role", QString::fromStdString(m.role)},
                              {"text", QString::fromStdString(m.text)},
                              {"cards", cards}});
  }
  return out;
}

// --- geometry

QVariantMap QelWorkspaceState::geometry(double available, double window) const {
  const QelPanelGeometry g = QelPanelGeometry::of(available, window, expanded_, dragHeight_);
  return {{"topGap", g.topGap},
          {"compact", g.compact},
          {"height", g.height},
          {"topMargin", g.topMargin},
          {"resizable", g.resizable}};
}

void QelWorkspaceState::selectHeight(bool expanded) {
  expanded_ = expanded;
  // The drag height must go, because the geometry prefers it over expanded_ and the panel would
  // otherwise stay where it was released.
  dragHeight_.reset();
  Q_EMIT changed();
}

void QelWorkspaceState::dragStart(double height) {
  dragHeight_ = height;
  Q_EMIT changed();
}

void QelWorkspaceState::dragUpdate(double delta, double compact, double available) {
  if (!dragHeight_) return;
  // std::clamp needs a lower bound no greater than the upper one, which max() ensures when
  // available is below compact. From 462, a delta of 400 stops at an available height of 800.
  dragHeight_ = std::clamp(*dragHeight_ + delta, compact, std::max(compact, available));
  Q_EMIT changed();
}

void QelWorkspaceState::dragEnd(double velocity, double compact, double available) {
  if (!dragHeight_) return;
  // NaN stands for a release without a measured velocity. It becomes none, so the position
  // decides.
  const std::optional<double> fling =
      std::isnan(velocity) ? std::nullopt : std::optional<double>(velocity);
  selectHeight(qelDragExpands(*dragHeight_, compact, available, fling));
}

// --- open, close, back

void QelWorkspaceState::close() {
  if (NavigatorState* navigator = qelNavigatorKey().currentState())
    MyNavigator::dismissKeyboard(navigator);
  // toggle() would open a closed panel, so it is called just when the panel is open. This makes
  // close() harmless to repeat.
  if (controller_.isOpen()) controller_.toggle();
}

bool QelWorkspaceState::didPopRoute() {
  // With the panel closed the event is reported as not handled. With it open, going back closes
  // the panel first and nothing else.
  if (!controller_.isOpen()) return false;
  close();
  return true;
}

void QelWorkspaceState::revealNavigation() {
  // From kSideBySideWidth upwards the panel stays open next to the page; in a narrower window it
  // gives way to it.
  if (windowWidth_ < kSideBySideWidth) close();
}

void QelWorkspaceState::accountChanged() {
  // Notices, typed text and dictation belong to the previous account, so they are dropped before
  // the controller is reset and a new conversation is loaded.
  noticeIdentities_.clear();
  setInput(QString());
  qelVoiceCancel();
  // The flag is used up just by a change that ends signed in. An account change that leaves the
  // user signed out keeps it for the next one.
  if (reopenAfterSignIn_ && signedIn()) {
    controller_.setOpen(true, false);
    reopenAfterSignIn_ = false;
  }
  controller_.reset();
  // Comes after reset(), so the load starts from a cleared conversation. A closed panel or a
  // signed-out account loads nothing.
  if (controller_.isOpen() && signedIn()) async::detach(controller_.load());
}

void QelWorkspaceState::followConversation() {
  if (auto draft = controller_.takeDraft()) setInput(*draft);
  const auto& messages = controller_.messages();
  const std::optional<std::string> last =
      messages.empty() ? std::nullopt : std::optional<std::string>(messages.back().id);
  const bool isOpen = controller_.isOpen();
  const bool justOpened = isOpen && !wasOpen_;
  wasOpen_ = isOpen;
  // Follows on opening or when the newest message id changes; adding older messages at the front
  // leaves that id alone and the view in place. It jumps when just opened or when there was no
  // earlier message.
  if (isOpen && (justOpened || last != lastMessageId_))
    bottom(justOpened || !lastMessageId_.has_value());
  lastMessageId_ = last;
}

void QelWorkspaceState::bottom(bool jump) { Q_EMIT followRequested(jump); }

// --- the panel's buttons

void QelWorkspaceState::refresh() {
  if (!busy() && signedIn()) async::detach(controller_.load());
}

void QelWorkspaceState::older() {
  if (!busy()) async::detach(controller_.load(true));
}

void QelWorkspaceState::clear() { async::detach(runClear()); }

void QelWorkspaceState::answerClear(bool yes) {
  // The member is emptied before the answer is completed, so a second press finds null and does
  // nothing, and a new question can be asked once the coroutine resumes.
  if (auto answer = std::exchange(clearAnswer_, nullptr)) answer->complete(yes);
}

async::Task<void> QelWorkspaceState::runClear() {
  // An unanswered question blocks another one. Without a navigator nothing is asked.
  if (!qelNavigatorKey().currentState() || clearAnswer_) co_return;
  auto life = life_;
  const bool wasOpen = controller_.isOpen();
  const int epoch = controller_.epoch();
  close();
  clearAnswer_ = async::Completer<bool>::create();
  // answerClear() nulls the member while this coroutine is waiting, so a copy of its own keeps the
  // completer alive.
  auto answer = clearAnswer_;
  Q_EMIT clearAsked();
  const bool yes = co_await *answer;
  // If the conversation was replaced while the question stood, the answer no longer applies and
  // even a yes is dropped.
  if (!*life || controller_.epoch() != epoch) co_return;
  // The panel was closed for the question and comes back for either answer, unless something else
  // has reopened it already.
  if (wasOpen && !controller_.isOpen()) controller_.toggle();
  if (yes) co_await controller_.clear();
}

void QelWorkspaceState::prompt(const QString& key) {
  if (busy() || checkingConnection_) return;
  // The signed-in help prompt gathers a connection report before it sends. Signed out, this prompt
  // like the others just fills the input.
  if (key == QLatin1String("qel_prompt_help") && signedIn()) {
    async::detach(helpWithConnection());
    return;
  }
  setInput(t(key));
  if (signedIn()) async::detach(sendText(false));
}

void QelWorkspaceState::send() {
  if (!busy()) async::detach(sendText(false));
}

void QelWorkspaceState::dictated(const QString& text) {
  QStringList parts;
  // Adds the dictation to what was typed, joined by one space: "Hello " and " world" give "Hello
  // world". A blank part adds no space. The text stays in the input when it cannot be sent now.
  for (const QString& part : {input_.trimmed(), text.trimmed()})
    if (!part.isEmpty()) parts << part;
  setInput(parts.join(QLatin1Char(' ')));
  if (signedIn() && !busy() && !pendingRequest()) async::detach(sendText(true));
}

void QelWorkspaceState::signIn() {
  // Kept until accountChanged() sees a signed-in account, which then opens the panel again.
  reopenAfterSignIn_ = true;
  close();
  if (NavigatorState* navigator = qelNavigatorKey().currentState())
    async::detach(MyNavigator::pushToRight(navigator, QStringLiteral("login"), routes::loginPage()));
}

void QelWorkspaceState::primary(const QString& actionId) {
  if (busy()) return;
  // The view passes just an id, which may come from a card already outdated. The action is looked
  // up anew and must still be pending.
  if (auto action = shownAction(actionId.toStdString()); action && action->isPending())
    async::detach(this->action(*action));
}

void QelWorkspaceState::cancelAction(const QString& actionId) {
  if (busy()) return;
  // The lambda captures nothing: controller and action are parameters, which live in the
  // coroutine's frame after the lambda itself is gone. The true passed to act() marks this as the
  // cancelling call.
  if (auto action = shownAction(actionId.toStdString()); action && action->isPending())
    async::detach([](QelController& c, QelAction a) -> async::Task<void> {
      (void)co_await c.act(std::move(a), true);
    }(controller_, *action));
}

void QelWorkspaceState::pay(const QString& actionId) {
  const auto action = shownAction(actionId.toStdString());
  if (!action) return;
  Json result = action->result;
  if (auto it = controller_.actionResults().find(action->id); it != controller_.actionResults().end())
    result = it->second;
  if (auto url = qelPaymentUri(qelField(result, "payment_url")))
    async::detach(payAt(url->toString(QUrl::FullyEncoded)));
}

bool QelWorkspaceState::noticeCurrent(int revision, int epoch) const {
  // A notice counts while both its account revision and its epoch still match, so one raised
  // before an account change or a new conversation is ignored.
  return revision != 0 && revision == accountRevision() && epoch == controller_.epoch();
}

// --- send

async::Task<std::optional<Json>> QelWorkspaceState::clientState() {
  auto status = co_await readQelVpnStatus([] { return MyVPN::status({}, true); });
  // An unreadable VPN status gives no state at all, not a partial one.
  if (!status) co_return std::nullopt;
  Json state = Json::object();
  state["vpn"] = *status;
  if (MyVPN::selectedProtocol_) state["protocol"] = vpn::backendName(*MyVPN::selectedProtocol_);
  const nlohmann::json local = MyVPN::qelLocalFailureContext(*status);
  // Copied through text, which works whichever JSON type each side uses. These fields can replace
  // vpn and protocol set above, while service_id is written afterwards and wins.
  if (local.is_object())
    for (const auto& [key, value] : local.items()) state[key] = Json::parse(value.dump());
  if (*status != "disconnected" && !MyVPN::activeServiceId.empty())
    state["service_id"] = MyVPN::activeServiceId;
  co_return state;
}

async::Task<void> QelWorkspaceState::sendText(bool spoken) {
  QString text = input_;
  // A request still pending is repeated with its own text, whatever the input holds now.
  if (const auto& pending = controller_.pendingRequest()) {
    const Json& message = qelField(*pending, "message");
    if (message.is_string()) text = QString::fromStdString(message.get<std::string>());
  }
  if (text.trimmed().isEmpty() || !signedIn()) co_return;
  auto life = life_;
  const int epoch = controller_.epoch();
  // Taken before sending: a reply is read aloud later only if the list has grown beyond this
  // count, so an older reply is not spoken again.
  const std::size_t count = controller_.messages().size();
  const QString screen = qelRouteObserver().screen();
  // Named, not a temporary of the co_await: g++ 12 destroys that closure twice.
  const auto state = [this, life]() -> async::Task<std::optional<Json>> {
    if (!*life) co_return std::nullopt;
    co_return co_await clientState();
  };
  const bool accepted = co_await controller_.send(
      text, qelMessageLocale(Translations::instance().locale()), screen, state);
  // Uses locals alone, so it may run before the life test, and the event is sent even if this
  // object went away during the request.
  services::AppActionEvents::send(
      "qel_message_sent",
      {{"ok", accepted}, {"voice", spoken}, {"screen", screen.toStdString()}});
  if (!*life || controller_.epoch() != epoch) co_return;
  // A refused message stays in the input so the user can try again.
  if (accepted) setInput(QString());
  bottom();
  const auto& messages = controller_.messages();
  // Only a dictated message is answered aloud, and only when the newest entry is a non-blank
  // assistant reply.
  if (spoken && signedIn() && messages.size() > count && messages.back().role == "assistant" &&
      !QString::fromStdString(messages.back().text).trimmed().isEmpty()) {
    qelSpeak(QString::fromStdString(messages.back().text));
  }
}

async::Task<void> QelWorkspaceState::helpWithConnection() {
  auto life = life_;
  // prompt() refuses further presses while this is set, so two checks do not run at once.
  // changed() lets the label switch.
  checkingConnection_ = true;
  Q_EMIT changed();
  QString report;
  try {
    const auto last = MyVPN::lastConnectResult;
    // A superseded attempt was replaced by a newer one, so it does not count as a failed
    // connection. Neither does having no attempt on record.
    const bool failed = last && last->reason() != vpn::ConnectResultReason::success &&
                        last->reason() != vpn::ConnectResultReason::superseded;
    const std::string protocol =
        MyVPN::selectedProtocol_ ? vpn::valueName(*MyVPN::selectedProtocol_) : std::string();
    auto probes = services::ConnectionCheck::liveProbes([] { return MyVPN::status({}, true); });
    // The limit of 25 seconds covers the connection check, not the network type, identity and
    // channel lookups after it. An exception from these steps leaves the report empty, and the
    // help text is then sent without it.
    const services::ConnectionCheckResult result = co_await async::timeout(
        services::ConnectionCheck::run(failed, std::move(probes), protocol, MyVPN::activeServiceId),
        std::chrono::seconds(25));
    const QString network = co_await VpnDiagnostics::detectNetworkType();
    co_await services::ClientIdentity::load();
    const QString channel = co_await services::ConnectionCheck::installChannel();
    report = QString::fromStdString(qelConnectionReport(
        services::ConnectionCheck::buildSupportReport(result, services::ClientIdentity::version,
                                                      channel, network)
            .toStdString()));
  } catch (const std::exception& e) {
    qDebug("\u26A0\uFE0F [QEL] connection check before help failed: %s", e.what());
    report.clear();
  }
  if (!*life) co_return;
  checkingConnection_ = false;
  QString text = t(QStringLiteral("qel_prompt_help"));
  if (!report.isEmpty()) text += QStringLiteral("\n\n") + report;
  setInput(text);
  Q_EMIT changed();
  co_await sendText(false);
}

// --- dispatch

async::Task<void> QelWorkspaceState::action(QelAction action) {
  // VPN, protocol and screen actions are carried out by this program and have methods of their
  // own. The remaining kinds go to the controller's act() below.
  if (action.kind == "app_vpn_connect" || action.kind == "app_vpn_disconnect") {
    co_await device(std::move(action));
    co_return;
  }
  if (action.kind == "app_set_protocol") {
    co_await setProtocol(std::move(action));
    co_return;
  }
  if (action.kind == "app_open_screen") {
    co_await navigate(std::move(action));
    co_return;
  }
  auto life = life_;
  // Orders and renewals need the checkout resolved before they are acted on. That wait can outlast
  // the conversation, hence the test before going on.
  if (action.kind.rfind("order_", 0) == 0 || qelField(action.parameters, "purpose") == "renewal") {
    const int epoch = controller_.epoch();
    co_await controller_.resolveCheckout();
    if (!*life || controller_.epoch() != epoch) co_return;
  }
  const std::optional<Json> result = co_await controller_.act(action);
  // A service action that returned a result may have changed the service list, so the shared cache
  // is refreshed. This needs no member, so the life test comes after it.
  if (result && action.kind.rfind("service_", 0) == 0)
    co_await services::ActiveServicesCacheService::instance().requestRefresh();
  if (*life) bottom();
}

void QelWorkspaceState::pushScreen(const QString& route, PageSpec page,
                                   std::shared_ptr<QObject> model) {
  NavigatorState* navigator = qelNavigatorKey().currentState();
  if (!navigator) return;
  revealNavigation();
  // Not awaited: the page's model lives as long as its route.
  async::detach([](QPointer<NavigatorState> nav, QString name, PageSpec spec,
                   std::shared_ptr<QObject> keep) -> async::Task<void> {
    // The QPointer turns null if the navigator is destroyed. The model is a parameter of this
    // coroutine, so the frame holds it until the push completes, when the page has left.
    if (!nav) co_return;
    co_await MyNavigator::pushToRight(nav.data(), std::move(name), std::move(spec));
    (void)keep;
  }(navigator, route, std::move(page), std::move(model)));
}

async::Task<void> QelWorkspaceState::navigate(QelAction action) {
  auto life = life_;
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const int epoch = controller_.epoch();
  QelController* controller = &controller_;
  const std::function<bool()> current = [life, scope, epoch, controller] {
    // The life flag is read first and short-circuits the rest, so the controller pointer is not
    // followed once this object is gone.
    return *life && scope->isCurrentNativeSession() && controller->epoch() == epoch;
  };
  const std::optional<std::string> screen = textParameter(action.parameters, "screen");
  const auto& screens = qelScreens();
  // The name comes from the action's parameters, so it must be one of qelScreens(). Unknown or
  // missing names end here without a message.
  if (!current() || !qelNavigatorKey().currentState() || !screen ||
      std::find(screens.begin(), screens.end(), *screen) == screens.end())
    co_return;
  const QString route = QString::fromStdString(*screen);
  const auto goHome = [this] {
    revealNavigation();
    if (NavigatorState* navigator = qelNavigatorKey().currentState()) navigator->popToFirst();
  };
  routes::ChangeLocationInputs locationInputs;
  locationInputs.scope = QVariant::fromValue(scope);
  std::optional<PageSpec> page;
  std::shared_ptr<QObject> model;
  const auto serviceId = textParameter(action.parameters, "service_id");
  const auto packageId = textParameter(action.parameters, "package_id");
  // Services without an id has no single page to open, so it leads home. With an id the branch
  // below opens that service.
  if (*screen == "home" || (*screen == "services" && !serviceId)) {
    goHome();
    co_return;
  }
  if (*screen == "services") {
    const auto services = co_await MyAPI::getActiveServices(scope, true, current);
    if (!current()) co_return;
    std::vector<models::ActiveService> matches;
    for (const auto& s : services.data.value_or(std::vector<models::ActiveService>{}))
      if (s.id == *serviceId) matches.push_back(s);
    // Exactly one service must carry the id. No match, a duplicate or a failed request, which
    // leaves an empty list, shows the unavailable message.
    if (matches.size() != 1) {
      controller_.showError("qel_service_unavailable");
      co_return;
    }
    const QelPages& pages = QelPages::installed();
    if (!pages.serverSettings) co_return;
    QelPages::Built built = pages.serverSettings(matches.front(), scope);
    page = std::move(built.page);
    model = std::move(built.model);
  } else if (*screen == "catalog" && !packageId) {
    page = routes::changeLocationPage(routes::kChangeLocation, locationInputs);
  } else if (*screen == "catalog") {
    auto [plan, error] = co_await catalogPage(action.parameters);
    if (!current()) co_return;
    if (!plan) {
      controller_.showError(error.value_or("qel_catalog_changed"));
      co_return;
    }
    page = std::move(plan);
  } else if (*screen == "transactions") {
    page = PageSpec{QUrl(QStringLiteral("qrc:/Tolvan/Pages/QelTransactionsPage.qml")), {}};
  } else if (*screen == "support") {
    page = PageSpec{QUrl(QStringLiteral("qrc:/Tolvan/Pages/SupportPage.qml")),
                    {{"source", "appQel"},
                     {"initialMessage", QString()},
                     {"initialCategory", "connection"}}};
  } else if (*screen == "best_location") {
    page = routes::changeLocationPage(routes::kChangeLocation, locationInputs);
    page->properties.insert("startBestLocation", true);
  } else if (*screen == "location_split") {
    // The location split pushes its page itself, so this branch returns without pushScreen(). An
    // error is shown only if the conversation is still the same.
    const bool shown = co_await locationSplitPage(scope, current);
    if (current() && !shown) controller_.showError("qel_service_unavailable");
    co_return;
  } else if (*screen == "restore_purchases") {
    co_await restorePurchases();
    co_return;
  } else if (*screen == "split_tunneling") {
    const QelPages& pages = QelPages::installed();
    if (!pages.splitTunneling) co_return;
    QelPages::Built built = pages.splitTunneling();
    page = std::move(built.page);
    model = std::move(built.model);
  } else if (*screen == "language") {
    page = PageSpec{QUrl(QStringLiteral("qrc:/Tolvan/Pages/ChangeLanguagePage.qml")), {}};
  } else if (*screen == "account") {
    page = PageSpec{QUrl(QStringLiteral("qrc:/Tolvan/Pages/SettingsPage.qml")),
                    {{"home", QVariant::fromValue<QObject*>(&qelSignedOutTarget())}}};
  }
  // Some branches have waited for the network, so the test is made once more before a page is
  // pushed. A listed screen without a branch leaves page empty and opens nothing.
  if (page && current()) pushScreen(route, std::move(*page), std::move(model));
}

QelSignedOutTarget& qelSignedOutTarget() {
  // A function-local static lasts until the program ends, so the account page can hold a plain
  // pointer to it after the workspace state is gone.
  static QelSignedOutTarget target;
  return target;
}

void QelSignedOutTarget::onSignedOut() { async::detach(MyVPN::disconnect()); }

async::Task<std::pair<std::optional<PageSpec>, std::optional<std::string>>>
QelWorkspaceState::catalogPage(Json parameters) {
  using Answer = std::pair<std::optional<PageSpec>, std::optional<std::string>>;
  const auto packageId = textParameter(parameters, "package_id");
  if (!packageId) co_return Answer{std::nullopt, "qel_catalog_changed"};
  const auto list = co_await MyAPI::getFullPackageList();
  // Holds pointers into countries, so that list is a named local which must stay alive and
  // unchanged until the page properties are built.
  std::vector<std::pair<const models::VpnCountry*, const models::VpnPackage*>> found;
  const auto countries = list.data.value_or(std::vector<models::VpnCountry>{});
  for (const auto& country : countries)
    for (const auto& package : country.packages)
      if (package.id == *packageId) found.emplace_back(&country, &package);
  // A package id found under two countries is as unusable as one not found, because country and
  // city could not be told apart.
  if (found.size() != 1) co_return Answer{std::nullopt, "qel_catalog_changed"};
  const auto& [country, package] = found.front();
  const auto pricingId = textParameter(parameters, "pricing_id");
  std::optional<int> term;
  if (pricingId) {
    std::vector<const models::Pricing*> pricings;
    for (const auto& p : package->pricing)
      if (p.id == *pricingId) pricings.push_back(&p);
    // The pricing id is optional, but once given it must match exactly one entry. Without it, or
    // without a known duration, termMonths is passed as 0.
    if (pricings.size() != 1) co_return Answer{std::nullopt, "qel_catalog_changed"};
    term = models::pricingDurationMonths(*pricings.front());
  }
  PageSpec page{routes::pageUrl(routes::kSubscription),
                {{"packageId", QString::fromStdString(package->id)},
                 {"groupId", QString::fromStdString(country->id)},
                 {"cityId", QString::fromStdString(package->cityId())},
                 {"termMonths", term.value_or(0)},
                 {"locations", QVariantList()},
                 {"selectedRoute", QVariantList()}}};
  co_return Answer{std::move(page), std::nullopt};
}

async::Task<bool> QelWorkspaceState::locationSplitPage(ScopePtr scope,
                                                      std::function<bool()> isCurrent) {
  auto life = life_;
  const std::function<bool()> holds = [life, scope, isCurrent] {
    return *life && scope->isCurrent() && isCurrent();
  };
  // Answered true when the page is about to be pushed and false when the opener ends or fails. The
  // closing complete(false) also runs after a true, so this relies on the first answer standing.
  auto ready = async::Completer<bool>::create();
  // The opener keeps the page's model for as long as the page is shown, so
  // it runs on by itself; the navigation waits only for the page to be built.
  async::detach([](QelWorkspaceState* self, std::shared_ptr<bool> alive, ScopePtr s,
                   std::function<bool()> check,
                   std::shared_ptr<async::Completer<bool>> built) -> async::Task<void> {
    const QelPages::Push push = [self, alive, check, built](QString,
                                                           PageSpec page) -> async::Task<QVariant> {
      NavigatorState* navigator = qelNavigatorKey().currentState();
      if (!check() || !navigator) {
        built->complete(false);
        co_return QVariant();
      }
      // Answered before the push is awaited, since the push returns only when the page is left and
      // navigate() would otherwise wait all that time.
      built->complete(true);
      if (*alive) self->revealNavigation();
      co_return co_await MyNavigator::pushToRight(navigator, QStringLiteral("location_split"),
                                                  std::move(page));
    };
    try {
      const QelPages& pages = QelPages::installed();
      if (pages.locationSplit) {
        auto opening = pages.locationSplit(push, check, s);
        co_await std::move(opening);
      }
    } catch (const std::exception& e) {
      qDebug("\u26A0\uFE0F [QEL] location split unavailable: %s", e.what());
    }
    built->complete(false);
  }(this, life, scope, holds, ready));
  co_return co_await *ready;
}

async::Task<void> QelWorkspaceState::restorePurchases() {
  // The callbacks built on this use no member, so they stay valid if the workspace goes away
  // during the restore. Finding nothing to restore is shown as information, not as an error.
  const auto say = [](const QString& text, bool error) {
    SnackBars::instance().show(text, QStringLiteral("qel-restore"),
                               error ? QStringLiteral("restore_failed")
                                     : QStringLiteral("restore_result"),
                               error ? QStringLiteral("error") : QStringLiteral("info"));
  };
  const auto failed = [say](const QString& message) { say(message, true); };
  const auto done = [say](bool restored) {
    say(t(restored ? QStringLiteral("successful_restored")
                   : QStringLiteral("qel_restore_nothing_found")),
        false);
  };
  co_await MyPurch::restore(failed, done);
}

// --- device, protocol, payment

async::Task<void> QelWorkspaceState::device(QelAction action) {
  auto life = life_;
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const int epoch = controller_.epoch();
  QelController* controller = &controller_;
  const std::function<bool()> origin = [life, scope, epoch, controller] {
    return *life && scope->isCurrent() && controller->epoch() == epoch;
  };
  if (!origin()) co_return;
  const bool connect = action.kind == "app_vpn_connect";
  // The step is a coroutine of its own with its inputs by value: a capturing
  // coroutine lambda would read its captures from a closure it does not own.
  auto perform = [origin, scope, connect,
                  parameters = action.parameters](std::function<bool()> runnerCheck) {
    return qelDeviceStep(origin, scope, connect, parameters, std::move(runnerCheck));
  };
  // actLocal() supplies the runner's own test to perform, where it is joined with origin. The
  // panel gives way only after a success that still belongs to this conversation.
  const bool ok = co_await controller_.actLocal(action, perform, origin);
  if (ok && origin()) revealNavigation();
}

async::Task<void> QelWorkspaceState::setProtocol(QelAction action) {
  auto life = life_;
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const int epoch = controller_.epoch();
  QelController* controller = &controller_;
  const std::function<bool()> origin = [life, scope, epoch, controller] {
    return *life && scope->isCurrent() && controller->epoch() == epoch && MyAPI::auth();
  };
  // Starts as failed, so a step that ends before it stores an outcome still has a reason to show.
  auto failure = std::make_shared<std::optional<QelProtocolFailure>>(QelProtocolFailure::failed);
  auto perform = [origin, scope, failure,
                  parameters = action.parameters](std::function<bool()> runnerCheck) {
    return qelProtocolStep(origin, scope, failure, parameters, std::move(runnerCheck));
  };
  const auto key = [failure]() -> std::optional<std::string> {
    // The optional is empty when the switch itself worked but the check lapsed afterwards; that
    // case is reported as failed too.
    return qelProtocolFailureKey(failure->value_or(QelProtocolFailure::failed));
  };
  const bool ok = co_await controller_.actLocal(action, perform, origin, key);
  if (ok && origin()) revealNavigation();
}

async::Task<void> QelWorkspaceState::payAt(QString address) {
  // One payment at a time. pay() does not test for a running payment, so a second press ends here.
  if (paying_) co_return;
  auto life = life_;
  const int epoch = controller_.epoch();
  paying_ = true;
  Q_EMIT changed();
  CheckoutOutcome outcome = CheckoutOutcome::failed;
  try {
    outcome = co_await CheckoutWindow::openPayment(address, QStringLiteral("qel"),
                                                   t(QStringLiteral("checkout_window_title")));
  } catch (...) {
    outcome = CheckoutOutcome::failed;
  }
  if (!*life) co_return;
  // Cleared before the epoch test; otherwise a conversation replaced during payment would leave
  // further payments blocked.
  paying_ = false;
  Q_EMIT changed();
  if (controller_.epoch() != epoch) co_return;
  if (outcome == CheckoutOutcome::failed) {
    controller_.showError("unexpected_error");
    co_return;
  }
  if (outcome == CheckoutOutcome::cancel) {
    controller_.showError("checkout_cancelled");
    co_return;
  }
  // Reached for outcomes other than failed and cancel, so the services are refreshed even when
  // success is not certain. Only success goes on to the home page and the invitation.
  co_await services::ActiveServicesCacheService::instance().requestRefresh();
  if (!*life || controller_.epoch() != epoch || outcome != CheckoutOutcome::success) co_return;
  revealNavigation();
  if (NavigatorState* navigator = qelNavigatorKey().currentState()) {
    navigator->popToFirst();
    co_await InviteAfterPayment::instance().afterPayment(InviteTrigger::gateway, navigator);
  }
}

// --- checkout context

async::Task<std::optional<QelCheckoutContext>> qelReadCheckoutContext(ScopePtr scope,
                                                                      std::function<bool()> check) {
  const QString channel = QStringLiteral("none");
  // A missing scope, a changed session or a lapsed check gives the unresolved context, with false
  // as the first argument, instead of an exception.
  if (!scope || !scope->isCurrentNativeSession() || (check && !check()))
    co_return QelCheckoutContext::resolve(false, channel, false);
  const std::function<bool()> both = [scope, check] {
    return scope->isCurrentNativeSession() && (!check || check());
  };
  try {
    const auto info = co_await async::timeout(MyAPI::getAccountInfo(scope, true, both),
                                              std::chrono::seconds(6));
    // A reply with a message counts as failed even if it also holds data. The check is repeated
    // because the session may have changed within the six seconds allowed.
    if (!both() || info.message || !info.data)
      co_return QelCheckoutContext::resolve(false, channel, false);
    co_return QelCheckoutContext::resolve(true, channel, info.data->allowsGatewayCheckout());
  } catch (const std::exception&) {
    co_return QelCheckoutContext::resolve(false, channel, false);
  }
}

}  // namespace tolvan::app
