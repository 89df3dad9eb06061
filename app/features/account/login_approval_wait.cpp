/*
 * Drives a sign-in request from start to outcome with two timers, one polling the server and one
 * counting down. start() cancels the former attempt and raises the generation, startApproval()
 * stores the answer and starts both timers, and poll() or countdown() ends the wait by stopping
 * them. After a co_await the coroutines test the life flag first, then mounted_, the generation
 * and the attempt, before they change the stage. resend() goes through start() again, so a late
 * answer to an older request finds another generation and is dropped.
 */
#include "app/features/account/login_approval_wait.h"

#include "app/features/account/account_routes.h"
#include "app/services/app_action_events.h"
#include "app/services/client_identity.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using services::AttemptPtr;
using services::MyAPI;

LoginApprovalWaitState::LoginApprovalWaitState(QObject* parent) : QObject(parent) {
  connect(&poll_, &QTimer::timeout, this, [this] { tick(timerGeneration_); });
  connect(&countdown_, &QTimer::timeout, this, [this] { countdown(timerGeneration_); });
}

LoginApprovalWaitState::~LoginApprovalWaitState() {
  dispose();
}

// Takes an address only until the wait has started; a later one is ignored, even if it differs.
void LoginApprovalWaitState::setEmail(const QString& email) {
  if (started_) return;
  email_ = email.trimmed();
  started_ = true;
  Q_EMIT changed();
  // After the page's bindings are set, not inside one of them.
  QMetaObject::invokeMethod(this, &LoginApprovalWaitState::start, Qt::QueuedConnection);
}

QString LoginApprovalWaitState::stageName() const {
  switch (stage_) {
    case Stage::starting:
      return QStringLiteral("starting");
    case Stage::waiting:
      return QStringLiteral("waiting");
    case Stage::expired:
      return QStringLiteral("expired");
    case Stage::denied:
      return QStringLiteral("denied");
    case Stage::approved:
      return QStringLiteral("approved");
    case Stage::failed:
      return QStringLiteral("failed");
  }
  return {};
}

// 125 seconds give "2:05", and a negative count gives "0:00".
QString LoginApprovalWaitState::clock() const {
  const int left = std::max(0, remaining_);
  return QStringLiteral("%1:%2").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
}

void LoginApprovalWaitState::report(const std::string& name, bool withStage) {
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  if (withStage) props["stage"] = stageName().toStdString();
  services::AppActionEvents::send(name, std::move(props));
}

void LoginApprovalWaitState::show(Stage stage) {
  stage_ = stage;
  Q_EMIT changed();
}

void LoginApprovalWaitState::stopTimers() {
  poll_.stop();
  countdown_.stop();
}

void LoginApprovalWaitState::start() {
  if (!mounted_) return;
  started_ = true;
  if (attempt_) attempt_->cancel();
  attempt_ = MyAPI::beginAuthenticationAttempt();
  const int g = ++generation_;
  stopTimers();
  show(Stage::starting);
  async::detach(startApproval(g, attempt_, services::newDeviceSecret()));
}

async::Task<> LoginApprovalWaitState::startApproval(int g, AttemptPtr attempt, QString secret) {
  // The copied pointer keeps the flag readable after the co_await, when the object itself may be
  // gone, so it has to be tested before any member is touched.
  auto life = life_;
  auto answerTask =
      MyAPI::startLoginApproval(attempt, services::ClientIdentity::deviceLabel(), email_, secret);
  const auto answer = co_await std::move(answerTask);
  if (!*life || !mounted_ || g != generation_ || !attempt->isCurrent()) co_return;
  if (!answer) {
    show(Stage::failed);
    co_return;
  }
  secret_ = secret;
  start_ = answer;
  remaining_ = static_cast<int>(answer->expiresIn.count());
  // The timer handlers pass this value on, so it must match generation_ before the timers start;
  // otherwise their ticks would be dropped as stale.
  timerGeneration_ = g;
  show(Stage::waiting);
  report("login_approval_wait_shown");
  // A zero or negative period from the server would poll without pause.
  poll_.start(second * std::max<long long>(1, answer->interval.count()));
  countdown_.start(second);
}

void LoginApprovalWaitState::countdown(int g) {
  if (!mounted_ || g != generation_) return;
  // From 3 the ticks show 2, then 1, and the third one expires the request; a lifetime of zero or
  // less expires on the first tick.
  if (remaining_ > 1) {
    --remaining_;
    Q_EMIT changed();
    return;
  }
  // The request has run out here.
  stopTimers();
  if (attempt_) attempt_->cancel();
  remaining_ = 0;
  show(Stage::expired);
  report("login_approval_expired_shown");
}

void LoginApprovalWaitState::tick(int g) {
  // A poll of an older generation does not block this one; only a poll of the same generation
  // does.
  if (polling_ == g || !start_ || g != generation_ || !attempt_ || !attempt_->isCurrent()) return;
  polling_ = g;
  async::detach(poll(g, attempt_, start_->linkId, secret_));
}

async::Task<> LoginApprovalWaitState::poll(int g, AttemptPtr attempt, QString linkId,
                                           QString secret) {
  auto life = life_;
  auto statusTask = MyAPI::pollDeviceLink(attempt, linkId, secret);
  const QString status = co_await std::move(statusTask);
  if (!*life) co_return;
  // A late poll must not clear a newer one's mark: if generation 1 answers while 2 is polling,
  // polling_ stays 2.
  if (polling_ == g) polling_.reset();
  if (!mounted_ || g != generation_ || !attempt->isCurrent()) co_return;
  if (status == QLatin1String("approved")) {
    attempt->complete();
    stopTimers();
    // Makes ticks and answers of the approved request stale during the pause before the page
    // closes.
    ++generation_;
    show(Stage::approved);
    report("login_approval_approved_shown");
    QTimer::singleShot(approvedPause, this, [this] {
      if (mounted_) Q_EMIT closeRequested(true);
    });
  } else if (status == QLatin1String("denied")) {
    stopTimers();
    show(Stage::denied);
    report("login_approval_denied_shown");
  } else if (status == QLatin1String("expired")) {
    stopTimers();
    show(Stage::expired);
    report("login_approval_expired_shown");
  }
}

void LoginApprovalWaitState::resend() {
  // Reported before start(), which sets the stage to "starting" and would hide the stage the user
  // resent from.
  report("login_approval_resend", true);
  start();
}

void LoginApprovalWaitState::withPassword() {
  report("login_approval_password_fallback", true);
  Q_EMIT closeRequested(false);
}

void LoginApprovalWaitState::changePassword() {
  async::detach(account::push(account::kResetRoute));
}

void LoginApprovalWaitState::routePopped() {
  if (stage_ != Stage::approved && attempt_) attempt_->cancel();
}

// Runs its body once, so the page may call it before the destructor does. Clearing the life flag
// is what keeps suspended coroutines from using this object.
void LoginApprovalWaitState::dispose() {
  if (!mounted_) return;
  mounted_ = false;
  *life_ = false;
  if (attempt_) attempt_->cancel();
  ++generation_;
  stopTimers();
}

}  // namespace tolvan::app
