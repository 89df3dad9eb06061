/*
 * Drives the confirmation and deletion of an account as a state machine, which the page follows
 * through stage, busy, error and the changed signal. load finds the mode, start opens the browser
 * challenge, poll watches it, and then enroll or deleteAccount finishes. Each step notes
 * generation_ before it waits and drops an answer that comes back after the number has moved on.
 * session_ is taken once, at construction, and a different signed-in identity ends the flow.
 */
#include "app/services/account_deletion_confirmation_controller.h"

#include "app/services/my_api.h"

namespace tolvan::services {

using Mode = models::AccountDeletionMode;
using Stage = AccountDeletionStage;

const char* accountDeletionStageName(AccountDeletionStage stage) {
  switch (stage) {
    case Stage::loading:
      return "loading";
    case Stage::ready:
      return "ready";
    case Stage::browserPending:
      return "browserPending";
    case Stage::emailCode:
      return "emailCode";
    case Stage::enrolled:
      return "enrolled";
    case Stage::providerVerified:
      return "providerVerified";
    case Stage::deleted:
      return "deleted";
    case Stage::failed:
      return "failed";
    case Stage::outcomeUnknown:
      return "outcomeUnknown";
  }
  // Reached only by a value that is none of the enumerators.
  return "loading";
}

AccountDeletionController::AccountDeletionController(
    std::shared_ptr<AccountDeletionApiGateway> gateway, Launch launch)
    : gateway_(std::move(gateway)),
      launch_(std::move(launch)),
      session_(MyAPI::accountDeletionSession()) {
  // Single shot: the next question is timed only after poll has dealt with the answer to the last
  // one.
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { async::detach(poll()); });
}

AccountDeletionController::~AccountDeletionController() {
  *gone_ = true;
  // A step still waiting holds its own copy of gone_ and reads it first on resuming, before it
  // touches a member of the destroyed controller.
  disposed_ = true;
}

QString AccountDeletionController::codeOr(const std::optional<QString>& code) {
  return code && !code->isEmpty() ? *code : QStringLiteral("confirmation_unavailable");
}

void AccountDeletionController::emit_() {
  if (!disposed_) Q_EMIT changed();
}

bool AccountDeletionController::alive() const {
  return !disposed_ && session_.sameAs(MyAPI::accountDeletionSession());
}

// False means the caller must simply return. If the identity changed, sessionChanged has already
// set the failed stage; if only the generation moved on, newer work owns the state.
bool AccountDeletionController::current(int generation) {
  if (!alive()) {
    sessionChanged();
    return false;
  }
  return generation_ == generation;
}

bool AccountDeletionController::expired() const {
  // No deadline means not expired; the exact second of the deadline already counts as expired.
  return deadline_ && *deadline_ <= now();
}

void AccountDeletionController::forget() {
  timer_.stop();
  challenge_.reset();
  deadline_.reset();
  // Makes the answers still under way stale. Callers therefore read generation_ after forget, not
  // before.
  ++generation_;
}

// The challenge is dropped too, so going on takes a new start. Listeners are told last, when all
// the fields agree.
void AccountDeletionController::fail(QString code) {
  forget();
  busy = false;
  error = std::move(code);
  stage = Stage::failed;
  emit_();
}

void AccountDeletionController::schedule() {
  timer_.stop();
  // "emailCode" and "providerVerified" still poll, so that a challenge that runs out while the
  // user hesitates is noticed.
  if (foreground_ && !disposed_ && challenge_ && stage != Stage::enrolled &&
      stage != Stage::deleted)
    timer_.start(pollInterval);
}

async::Task<void> AccountDeletionController::load() {
  // "outcomeUnknown" is not refused here: load is the way out of that stage, which start and
  // deleteAccount both turn away.
  if (busy || !alive()) co_return;
  forget();
  const int g = generation_;
  busy = true;
  stage = Stage::loading;
  error.reset();
  emit_();
  const auto gone = gone_;
  const auto r = co_await gateway_->capability();
  if (*gone || !current(g)) co_return;
  busy = false;
  if (r.isSuccess()) {
    confirmation = r.data;
    stage = Stage::ready;
    emit_();
  } else {
    fail(codeOr(r.code));
  }
}

async::Task<void> AccountDeletionController::start(QString language) {
  if (busy || !alive() || !confirmation || stage == Stage::outcomeUnknown) co_return;
  const Mode mode = confirmation->mode;
  if (mode != Mode::identityEnrollmentRequired && mode != Mode::providerConfirmation) co_return;
  forget();
  const int g = generation_;
  busy = true;
  error.reset();
  emit_();
  const auto gone = gone_;
  const bool enrolment = mode == Mode::identityEnrollmentRequired;
  auto starting = gateway_->start(enrolment, language);
  const auto r = co_await std::move(starting);
  if (*gone || !current(g)) co_return;
  if (!r.isSuccess()) co_return fail(codeOr(r.code));
  challenge_ = r.data;
  // Counted on the local clock from the moment the answer arrives: 300 seconds at 12:00:00 give
  // 12:05:00.
  deadline_ = now().addSecs(r.data->expiresIn);
  // The page shows the pending browser step while the launch still runs; busy stays set and holds
  // poll back until then.
  stage = Stage::browserPending;
  emit_();
  bool launched = false;
  try {
    const QUrl uri = r.data->uri;
    auto launching = launch_(uri);
    launched = co_await std::move(launching);
  } catch (...) {
    // A launcher that throws counts as one that could not open the browser.
    launched = false;
  }
  if (*gone || !current(g)) co_return;
  // Cleared before schedule, as poll returns at once while busy is set.
  busy = false;
  if (!launched) co_return fail(QStringLiteral("confirmation_browser_failed"));
  emit_();
  schedule();
}

async::Task<void> AccountDeletionController::poll() {
  // Equal generations mean that a question for this challenge is already out, so a poll from
  // foreground does not double one from the timer.
  if (pollGeneration_ == generation_ || busy || !foreground_ || !alive() || !challenge_) co_return;
  if (expired()) co_return fail(QStringLiteral("confirmation_expired"));
  const int g = generation_;
  pollGeneration_ = g;
  const auto gone = gone_;
  const AccountDeletionChallenge challenge = *challenge_;
  auto asking = gateway_->status(challenge);
  const auto r = co_await std::move(asking);
  if (*gone) co_return;
  // Only this poll's own mark is cleared: a newer poll may have set another while this one waited.
  if (pollGeneration_ == g) pollGeneration_.reset();
  if (!current(g)) co_return;
  // Checked again, because time passed during the wait.
  if (expired()) co_return fail(QStringLiteral("confirmation_expired"));
  if (!r.isSuccess()) co_return fail(codeOr(r.code));
  if (r.data->expiresIn == 0) co_return fail(QStringLiteral("confirmation_expired"));
  const QDateTime until = now().addSecs(r.data->expiresIn);
  // With a deadline of 12:05:00, an answer at 12:01:00 saying 300 gives 12:06:00 and changes
  // nothing; one saying 60 moves the deadline to 12:02:00.
  if (!deadline_ || until < *deadline_) deadline_ = until;  // only ever earlier
  const QString& word = r.data->status;
  if (word == QLatin1String("verified")) {
    stage = confirmation && confirmation->mode == Mode::identityEnrollmentRequired
                ? Stage::emailCode
                : Stage::providerVerified;
  } else if (word == QLatin1String("failed")) {
    co_return fail(QStringLiteral("provider_confirmation_failed"));
  } else if (word == QLatin1String("consumed")) {
    co_return fail(QStringLiteral("challenge_already_used"));
  } else {
    // "created", "launched" and "processing" all end here.
    stage = Stage::browserPending;
  }
  emit_();
  schedule();
}

async::Task<void> AccountDeletionController::enroll(QString code) {
  if (busy || !alive() || !challenge_ || stage != Stage::emailCode) co_return;
  if (expired()) co_return fail(QStringLiteral("confirmation_expired"));
  bool sixDigits = code.size() == 6;
  for (QChar c : code) sixDigits = sixDigits && c >= '0' && c <= '9';
  // A mistyped code costs nothing: the stage, the challenge and the running timer stay as they
  // are.
  if (!sixDigits) {
    error = QStringLiteral("invalid_account_code");
    emit_();
    co_return;
  }
  timer_.stop();
  // Raised without forget: the challenge is still needed, but a poll answer under way must no
  // longer change the stage.
  const int g = ++generation_;
  busy = true;
  error.reset();
  emit_();
  const auto gone = gone_;
  const AccountDeletionChallenge challenge = *challenge_;
  auto enrolling = gateway_->enroll(challenge, code);
  const auto r = co_await std::move(enrolling);
  if (*gone || !current(g)) co_return;
  busy = false;
  if (r.isSuccess()) {
    forget();
    // The enrolment challenge is used up and forgotten. The new mode lets start ask for a deletion
    // challenge next.
    confirmation = models::AccountDeletionConfirmation{
        confirmation->provider, Mode::providerConfirmation, confirmation->grantRequired};
    stage = Stage::enrolled;
    emit_();
    co_return;
  }
  // A wrong code keeps the challenge and the stage, so the user can try again until the deadline;
  // other failures end the challenge.
  if (r.code == QLatin1String("invalid_account_code") && !expired()) {
    error = r.code;
    emit_();
    schedule();
    co_return;
  }
  fail(codeOr(r.code));
}

async::Task<void> AccountDeletionController::deleteAccount(std::optional<QString> password) {
  if (busy || disposed_ || !session_.sameAs(MyAPI::accountDeletionSession()) || !confirmation ||
      stage == Stage::outcomeUnknown)
    co_return;
  const Mode mode = confirmation->mode;
  if (mode == Mode::unavailable || mode == Mode::sessionConfirmationRequired ||
      mode == Mode::identityEnrollmentRequired)
    co_return;
  const bool provider = mode == Mode::providerConfirmation;
  // In provider mode only a verified challenge leads on; the remaining mode goes ahead without
  // one.
  if (provider && (stage != Stage::providerVerified || !challenge_)) co_return;
  if (provider && expired()) co_return fail(QStringLiteral("confirmation_expired"));
  timer_.stop();
  const int g = ++generation_;
  busy = true;
  error.reset();
  emit_();
  const auto gone = gone_;
  // Named first: g++ 12 miscompiles a conditional inside a co_await.
  std::optional<AccountDeletionChallenge> challenge;
  if (provider) challenge = challenge_;
  const models::AccountDeletionConfirmation confirmed = *confirmation;
  const AccountDeletionSession session = session_;
  auto deleting = gateway_->deleteAccount(challenge, confirmed, password, session);
  const auto r = co_await std::move(deleting);
  // The generation is not checked yet, so that a success is still handled below when it has moved
  // on.
  if (*gone || disposed_) co_return;
  // The server confirmed the deletion: whatever the session is now, the
  // account is gone, and the page must say so.
  if (r.isSuccess()) {
    forget();
    busy = false;
    error.reset();
    stage = Stage::deleted;
    emit_();
    co_return;
  }
  // A failure, unlike a success, matters only if nothing newer has happened since.
  if (generation_ != g) co_return;
  if (!alive()) co_return sessionChanged();
  const QString code = codeOr(r.code);
  // Here the account may or may not be gone. The separate stage blocks a repeated deletion until
  // load has run again.
  if (code == QLatin1String("deletion_status_unavailable")) {
    forget();
    busy = false;
    error = code;
    stage = Stage::outcomeUnknown;
    emit_();
    co_return;
  }
  fail(code);
}

void AccountDeletionController::foreground(bool resumed) {
  foreground_ = resumed;
  timer_.stop();
  // Coming back asks at once instead of waiting a full interval, since the user may just have
  // finished in the browser.
  if (resumed && challenge_ && !busy) async::detach(poll());
}

void AccountDeletionController::sessionChanged() {
  // May be called at any time: nothing happens while the identity is still the one from the
  // construction.
  if (disposed_ || session_.sameAs(MyAPI::accountDeletionSession())) return;
  // A finished deletion stays finished.
  if (stage == Stage::deleted) return;
  forget();
  confirmation.reset();
  busy = false;
  stage = Stage::failed;
  error = QStringLiteral("account_identity_changed");
  emit_();
}

void AccountDeletionController::dispose() {
  // The object lives on after this, but emit_ stays silent and alive() is false, so answers still
  // under way change nothing.
  disposed_ = true;
  forget();
}

}  // namespace tolvan::services
