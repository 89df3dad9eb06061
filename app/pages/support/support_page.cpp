/*
 * Runs the support page as one object whose getters are read again on the single changed signal.
 * Sending, listing, replying and resolving are coroutines of one shape: check the account, store a
 * fresh token, copy life_ and an account check, wait, then apply the answer only if all of these
 * still hold. A successful send, reply or resolve goes on to reload the list, and applyList
 * compares that load with the one before to find new replies and finished resolves. The timer, the
 * foreground state and the current flag decide when further loads run.
 */
#include "app/pages/support/support_page.h"

#include <QDebug>
#include <QUrl>
#include <QUrlQuery>

#include "app/localization/translations.h"
#include "app/services/api_deployment.h"
#include "app/services/app_action_events.h"
#include "app/services/app_lifecycle.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"
#include "app/services/translate.h"

namespace tolvan::app {

using services::AppActionEvents;
using services::MyAPI;
using services::SupportOutcome;
using services::SupportTicket;
using services::SupportTickets;
using services::SupportTicketStatus;

namespace {

// Compared with the trimmed text, so spaces do not count: "  ok " trims to 2 characters and is
// refused, "ok?" has 3 and goes out.
constexpr int kMinimumLength = 3;

// Checks that the account of this moment is still the app's.
std::function<bool()> captureAccount() {
  // Signed in, the request scope tells whether the account is still current. Signed out there is
  // no account to ask about, so the revision number stands in: a check taken at revision 4 fails
  // after a sign-in, and also once the revision is 5 with nobody signed in.
  if (MyAPI::auth()) {
    auto scope = MyAPI::captureAccountRequestScope();
    return [scope] { return scope->isCurrent(); };
  }
  const int revision = MyAPI::accountRevision().value();
  return [revision] { return !MyAPI::auth() && MyAPI::accountRevision().value() == revision; };
}

QString say(const char* key, const QVariantMap& args = {}) {
  return Translations::instance().t(QString::fromLatin1(key), args);
}

QString dateText(const std::optional<QDateTime>& at) {
  return at ? at->toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm")) : QString();
}

struct StatusLook {
  const char* key;
  const char* colour;
};

// The overdue flag changes the look only while the ticket waits for support; an answered ticket
// that is also overdue keeps the answered look. The return after the switch catches a value
// outside the enum.
StatusLook statusLook(const SupportTicket& t) {
  switch (t.status()) {
    case SupportTicketStatus::waitingSupport:
      return t.overdue ? StatusLook{"support_status_overdue", "#F2B866"}
                       : StatusLook{"support_status_waiting", "#789BDD"};
    case SupportTicketStatus::answered: return {"support_status_answered", "#B79CFF"};
    case SupportTicketStatus::resolved: return {"support_status_resolved", "#6FD3A5"};
    case SupportTicketStatus::closed: return {"support_status_closed", "#9AB0D6"};
  }
  return {"support_status_closed", "#9AB0D6"};
}

}  // namespace

SupportPageState::SupportPageState(QObject* parent) : QObject(parent), pageAccount_(captureAccount()) {
  // The lambda owns a copy of the flag because destroyed is emitted from ~QObject, when the
  // members of this class are already gone. The coroutines and the timer hold copies too and read
  // the flag before they touch this.
  connect(this, &QObject::destroyed, [life = life_] { *life = false; });
  // The static clock is read once, here. Setting it later does not reach a page that is already
  // built.
  clock_ = clock ? clock : services::StoreClock::system();
  // A new revision alone does not empty the page; it is emptied only when the account check taken
  // earlier no longer holds.
  revisionListener_ = MyAPI::accountRevision().addListener([this](int) {
    if (!pageAccount_()) resetForAccount();
  });
  // An empty lifecycle state counts as foreground, like "resumed"; any other value stops the
  // periodic loads.
  lifecycleListener_ = services::AppLifecycle::instance().state().addListener(
      [this](const std::string& state) { setForeground(state.empty() || state == "resumed"); });
}

// Both listeners capture a bare this, so they must be removed before the object goes, or the next
// account or lifecycle change would call into freed memory.
SupportPageState::~SupportPageState() {
  MyAPI::accountRevision().removeListener(revisionListener_);
  services::AppLifecycle::instance().state().removeListener(lifecycleListener_);
  if (timer_) clock_->cancel(*timer_);
}

QString SupportPageState::source() const {
  return source_ == services::SupportSource::appQel ? QStringLiteral("appQel")
                                                    : QStringLiteral("appSupport");
}

void SupportPageState::setSource(const QString& source) {
  // Any name other than "appQel" falls back to appSupport, so the source is valid whatever QML
  // passes.
  source_ = source == QLatin1String("appQel") ? services::SupportSource::appQel
                                              : services::SupportSource::appSupport;
  Q_EMIT changed();
}

void SupportPageState::setInitialMessage(const QString& text) {
  message_ = text;
  Q_EMIT changed();
}

void SupportPageState::setInitialCategory(const QString& name) {
  setCategory(name);
}

// Typing takes down the "too short" notice at once; the length is judged again only on the next
// send.
void SupportPageState::setMessage(const QString& text) {
  if (message_ == text) return;
  message_ = text;
  showEmpty_ = false;
  Q_EMIT changed();
}

void SupportPageState::setCategory(const QString& name) {
  // The category is frozen while a message is under way, because send_ reads category_ again after
  // the wait to report it. An unknown name leaves the old category in place.
  if (sending_) return;
  if (auto c = services::categoryFromName(name)) category_ = *c;
  Q_EMIT changed();
}

void SupportPageState::setCurrent(bool current) {
  if (current_ == current) return;
  current_ = current;
  // Coming back to the page loads at once instead of waiting up to 30 seconds for the next tick.
  // Before start() nothing is loaded here, since start() does the first load itself.
  if (current_ && foreground_ && started_ && MyAPI::auth()) loadList();
  Q_EMIT changed();
}

void SupportPageState::setForeground(bool foreground) {
  // Only the step from background to foreground loads; a repeated "resumed" does nothing.
  const bool resumed = foreground && !foreground_;
  foreground_ = foreground;
  if (resumed && current_ && started_ && MyAPI::auth()) loadList();
}

bool SupportPageState::signedIn() const {
  return MyAPI::auth();
}

// Guards the user's actions: if the account has changed, the page is emptied and the action is
// dropped, so text or ticket numbers of one account are not sent under another.
bool SupportPageState::accountHolds() {
  if (pageAccount_()) return true;
  resetForAccount();
  return false;
}

void SupportPageState::resetForAccount() {
  // The new check must be taken first. loadList_ resets the page whenever the check fails, so with
  // the old one still in place the load at the end of this method would come straight back here.
  pageAccount_ = captureAccount();
  // Dropping the tokens disowns the requests still running: their answers find a different token
  // and return without touching the flags cleared below. The source and the category are kept, as
  // they belong to how the page was opened and not to the account.
  listToken_.reset();
  sendToken_.reset();
  replyToken_.reset();
  resolveTokens_.clear();
  resolveStates_.clear();
  newReplies_.clear();
  replySending_ = sending_ = loading_ = showEmpty_ = listStale_ = false;
  list_.reset();
  sendResult_.reset();
  replyResult_.reset();
  replyOpen_.reset();
  replyRequestId_.reset();
  requestId_.reset();
  message_.clear();
  replyText_.clear();
  Q_EMIT changed();
  if (MyAPI::auth()) loadList();
}

void SupportPageState::start() {
  // A second call is ignored; otherwise the opening event would be sent twice and two refresh
  // chains would run side by side.
  if (started_) return;
  started_ = true;
  AppActionEvents::send("support_opened",
                        {{"source", services::sourceWire(source_).toStdString()}});
  scheduleRefresh();
  if (MyAPI::auth()) loadList();
}

// Each tick plans the next one, so one timer is pending at a time. The chain keeps running in the
// background or behind another page and merely skips the load, which lets refreshing pick up again
// without a restart.
void SupportPageState::scheduleRefresh() {
  timer_ = clock_->schedule(kRefresh, [this, life = life_] {
    if (!*life) return;
    // The fired timer's id is forgotten so that the destructor cancels only a timer that is still
    // pending.
    timer_.reset();
    if (foreground_ && current_ && MyAPI::auth()) loadList();
    scheduleRefresh();
  });
}

// --- the new message

void SupportPageState::send() {
  async::detach(send_());
}

async::Task<> SupportPageState::send_() {
  if (!accountHolds() || sending_) co_return;
  const QString text = message_.trimmed();
  if (text.size() < kMinimumLength) {
    showEmpty_ = true;
    Q_EMIT changed();
    co_return;
  }
  // The id is made for the first attempt and dropped only on success. After a failure the next
  // attempt carries the same id, which lets both be recognised as one message.
  if (!requestId_) requestId_ = SupportTickets::newRequestId();
  sending_ = true;
  showEmpty_ = false;
  auto token = std::make_shared<int>(0);
  sendToken_ = token;
  const auto holds = captureAccount();
  auto life = life_;
  Q_EMIT changed();
  auto pending = SupportTickets::send(category_, text, *requestId_, source_);
  const services::SupportSendResult result = co_await std::move(pending);
  // A lost token means a reset has already cleared sending_, and a newer send may have set it
  // again, so this one leaves without changing anything.
  if (!*life || sendToken_ != token) co_return;
  // The account can also have changed without a reset so far. The result is then dropped, but the
  // sending flag below is still released.
  if (holds()) {
    nlohmann::ordered_json props{{"source", services::sourceWire(source_).toStdString()},
                                 {"category", services::categoryName(category_).toStdString()},
                                 {"outcome", services::outcomeName(result.outcome).toStdString()}};
    if (result.outcome == SupportOutcome::sent) props["created"] = result.created;
    props["ticket"] = result.ticket ? nlohmann::ordered_json(result.ticket->number.toStdString())
                                    : nlohmann::ordered_json();
    AppActionEvents::send("support_message_sent", props);
    sendResult_ = result;
    if (result.outcome == SupportOutcome::sent) {
      requestId_.reset();
      message_.clear();
    }
  }
  sending_ = false;
  sendToken_.reset();
  Q_EMIT changed();
  // Checked once more, since handlers of changed() run in between and may have switched the
  // account. The reload brings the new or extended ticket into the list.
  if (holds() && result.outcome == SupportOutcome::sent) co_await loadList_();
}

QString SupportPageState::sendOutcome() const {
  return sendResult_ ? services::outcomeName(sendResult_->outcome) : QString();
}

QString SupportPageState::sendText() const {
  if (!sendResult_) return {};
  const auto& r = *sendResult_;
  const QVariantMap args{{"number", r.ticket ? r.ticket->number : QString()},
                         {"hours", r.slaHours},
                         {"email", r.maskedEmail}};
  switch (r.outcome) {
    case SupportOutcome::sent:
      // Three wordings for success: a new ticket with a known address names the address, a new
      // ticket without one uses the plain text, and a message added to an existing ticket says so,
      // whether or not there is an address.
      if (r.created && !r.maskedEmail.isEmpty()) return say("support_sent_email", args);
      return say(r.created ? "support_sent" : "support_appended", args);
    case SupportOutcome::unavailable: return say("support_unavailable");
    case SupportOutcome::rateLimited: return say("support_rate_limited");
    case SupportOutcome::failed: return say("support_failed");
  }
  return {};
}

QString SupportPageState::openHint() const {
  // Without a successful list there is no hint. With several open tickets the first in list order
  // is named.
  if (!list_ || list_->outcome != SupportOutcome::sent) return {};
  for (const auto& t : list_->tickets)
    if (t.state == QLatin1String("open")) return say("support_new_open_hint", {{"number", t.number}});
  return {};
}

// --- the list

void SupportPageState::loadList() {
  async::detach(loadList_());
}

async::Task<> SupportPageState::loadList_() {
  if (!pageAccount_()) resetForAccount();
  if (!MyAPI::auth()) co_return;
  // A load asked for while one runs replaces it: the one running may have
  // been answered before a ticket the page has just sent.
  const auto holds = captureAccount();
  auto token = std::make_shared<int>(0);
  listToken_ = token;
  loading_ = true;
  auto life = life_;
  Q_EMIT changed();
  auto pending = SupportTickets::list();
  services::SupportListResult result = co_await std::move(pending);
  // Only the latest load may finish. If load A is waiting when load B starts, A's answer is thrown
  // away here and loading_ stays true until B is done.
  if (!*life || listToken_ != token) co_return;
  if (holds()) applyList(std::move(result));
  loading_ = false;
  listToken_.reset();
  Q_EMIT changed();
}

// Merges a load into the page. Comparison with the old list happens only when both loads
// succeeded, so the first successful load marks no replies as new.
void SupportPageState::applyList(services::SupportListResult next) {
  const bool nextSent = next.outcome == SupportOutcome::sent;
  const bool oldSent = list_ && list_->outcome == SupportOutcome::sent;
  if (nextSent && oldSent) {
    for (const auto& t : next.tickets) {
      // Replies are matched by id within the same ticket number. If the old list had replies 1 and
      // 2 and the new one has 1, 2 and 3, the ticket is marked. A ticket absent from the old list
      // has no known ids, so any reply in it marks it. Marks stay until the account changes.
      QSet<qint64> known;
      for (const auto& o : list_->tickets)
        if (o.number == t.number)
          for (const auto& r : o.replies) known.insert(r.id);
      for (const auto& r : t.replies)
        if (!known.contains(r.id)) newReplies_.insert(t.number);
    }
  }
  // A failed load after a good one keeps the old tickets on screen and only marks them stale. A
  // failure with no good list before it is stored, so that listOutcome can report it.
  listStale_ = !nextSent && oldSent;
  if (nextSent) {
    for (auto it = resolveStates_.begin(); it != resolveStates_.end();) {
      // Starts as false, so a ticket that has left the list counts as closed and its "applying"
      // state ends too. Busy and failed states stay, as they carry the error text of the card.
      bool stillOpen = false;
      for (const auto& t : next.tickets)
        if (t.number == it->first) stillOpen = t.isOpen();
      it = it->second == Resolve::applying && !stillOpen ? resolveStates_.erase(it) : std::next(it);
    }
  }
  if (!listStale_) list_ = std::move(next);
}

QString SupportPageState::listOutcome() const {
  return list_ ? services::outcomeName(list_->outcome) : QString();
}

// The pointer leads into list_ and is valid only until the next list is stored or the page is
// reset, so it must not be kept across a wait.
const SupportTicket* SupportPageState::shownTicket(const QString& number) const {
  if (!list_) return nullptr;
  for (const auto& t : list_->tickets)
    if (t.number == number) return &t;
  return nullptr;
}

// A reply may be filed under another ticket than the one it was written on. For a reply to "A1",
// an answer naming "A1" gives the sent or reopened line, a newly created "A2" is announced as new,
// and an existing "A2" as appended.
QString SupportPageState::replyLine(const QString& number,
                                    const services::SupportSendResult& r) const {
  const QString answered = r.ticket ? r.ticket->number : QString();
  if (answered == number)
    return r.reopened ? say("support_reply_reopened", {{"number", number}}) : say("support_reply_sent");
  if (r.created) return say("support_reply_sent_new", {{"number", answered}});
  return say("support_appended", {{"number", answered}, {"hours", r.slaHours}});
}

// Builds the cards afresh on each read from the list and the per-ticket states. A stale list is
// still shown, because list_ then holds the last good result.
QVariantList SupportPageState::tickets() const {
  QVariantList cards;
  if (!list_ || list_->outcome != SupportOutcome::sent) return cards;
  for (const auto& t : list_->tickets) {
    const StatusLook look = statusLook(t);
    QString head = t.number;
    // A category this build does not know is left out of the heading, which avoids showing a raw
    // translation key.
    if (services::categoryFromName(t.category))
      head += QStringLiteral(" · ") + Translations::instance().t("support_category_" + t.category);
    QVariantList thread;
    for (const auto& e : t.thread()) {
      QStringList caption{say(e.fromSupport ? "support_reply_from" : "support_message_from_you")};
      if (e.at) caption << dateText(e.at);
      thread << QVariantMap{{"fromSupport", e.fromSupport},
                            {"caption", caption.join(QStringLiteral(" · "))},
                            {"text", e.text},
                            {"attachment", e.hasAttachment}};
    }
    const bool open = t.isOpen();
    const bool resolvable = open && t.canResolve;
    QString hint;
    if (t.status() == SupportTicketStatus::answered && resolvable)
      hint = say("support_answered_hint");
    else if (t.status() == SupportTicketStatus::resolved)
      hint = say(t.resolvedByCustomer ? "support_resolved_by_you" : "support_resolved_by_support");
    const auto state = resolveStates_.find(t.number);
    QString resolveError;
    // An error is shown only while the ticket is open; once it is closed, a failed resolve no
    // longer matters to the user.
    if (open && state != resolveStates_.end() && state->second != Resolve::applying)
      resolveError = say(state->second == Resolve::busy ? "support_resolve_busy" : "support_resolve_failed");
    QString replyOk, replyError;
    if (replyResult_ && replyResult_->first == t.number) {
      const auto& r = replyResult_->second;
      if (r.outcome == SupportOutcome::sent)
        replyOk = replyLine(t.number, r);
      else
        replyError = say(r.outcome == SupportOutcome::rateLimited ? "support_rate_limited" : "support_failed");
    }
    const bool boxOpen = replyOpen_ == t.number;
    cards << QVariantMap{
        {"number", t.number},
        {"head", head},
        {"status", say(look.key)},
        {"statusColor", QString::fromLatin1(look.colour)},
        {"newReply", newReplies_.contains(t.number)},
        {"date", dateText(t.createdAt)},
        {"continues", t.previousNumber.isEmpty() ? QString()
                                                 : say("support_continues", {{"number", t.previousNumber}})},
        {"subject", t.subject.trimmed()},
        {"thread", thread},
        {"hint", hint},
        {"resolving", open && state != resolveStates_.end() && state->second == Resolve::applying},
        {"resolveError", resolveError},
        {"replyOk", replyOk},
        {"replyError", replyError},
        {"replyOpen", boxOpen},
        {"replyPlaceholder", say(open ? "support_reply_placeholder" : "support_reply_placeholder_closed")},
        {"replyOpenLabel", say(open ? "support_reply_open" : "support_reply_again")},
        {"resolvable", resolvable},
    };
  }
  return cards;
}

// --- replies and resolve

void SupportPageState::toggleReply(const QString& number) {
  if (!accountHolds() || !shownTicket(number)) return;
  // An empty optional equals no number, so a closed box takes the other branch. Opening a box
  // starts a new reply with its own request id and drops any draft from another ticket, since all
  // tickets share one text field.
  if (replyOpen_ == number) {
    replyOpen_.reset();
  } else {
    replyOpen_ = number;
    replyText_.clear();
    replyRequestId_.reset();
  }
  replyResult_.reset();
  Q_EMIT changed();
}

void SupportPageState::sendReply(const QString& number) {
  async::detach(sendReply_(number));
}

async::Task<> SupportPageState::sendReply_(QString number) {
  if (!accountHolds() || !shownTicket(number)) co_return;
  const QString text = replyText_.trimmed();
  // One reply at a time for the whole page. A text that is too short is ignored without a notice,
  // unlike in the new-message form.
  if (replySending_ || text.size() < kMinimumLength) co_return;
  if (!replyRequestId_) replyRequestId_ = SupportTickets::newRequestId();
  replySending_ = true;
  auto token = std::make_shared<int>(0);
  replyToken_ = token;
  const auto holds = captureAccount();
  auto life = life_;
  Q_EMIT changed();
  auto pending = SupportTickets::reply(text, number, *replyRequestId_);
  const services::SupportSendResult result = co_await std::move(pending);
  if (!*life || replyToken_ != token) co_return;
  const bool sent = result.outcome == SupportOutcome::sent;
  if (holds()) {
    nlohmann::ordered_json props{{"source", services::sourceWire(source_).toStdString()},
                                 {"action", "reply"},
                                 {"outcome", services::outcomeName(result.outcome).toStdString()},
                                 {"ticket", number.toStdString()}};
    // True when the answer names a different ticket than the one replied to.
    if (sent) props["new_ticket"] = result.ticket && result.ticket->number != number;
    AppActionEvents::send("support_message_sent", props);
    replyResult_ = std::make_pair(number, result);
    if (sent) {
      replyRequestId_.reset();
      replyText_.clear();
      replyOpen_.reset();
    }
  }
  replySending_ = false;
  replyToken_.reset();
  Q_EMIT changed();
  if (holds() && sent) co_await loadList_();
}

void SupportPageState::resolve(const QString& number) {
  async::detach(resolve_(number));
}

async::Task<> SupportPageState::resolve_(QString number) {
  if (!accountHolds() || !shownTicket(number)) co_return;
  // A second tap while the first is being applied is ignored. After busy or failed the user may
  // try again, and the new state replaces the error.
  if (auto s = resolveStates_.find(number); s != resolveStates_.end() && s->second == Resolve::applying)
    co_return;
  const auto holds = captureAccount();
  auto token = std::make_shared<int>(0);
  resolveTokens_[number] = token;
  resolveStates_[number] = Resolve::applying;
  auto life = life_;
  Q_EMIT changed();
  // Tokens are kept per ticket, so resolving "A1" and "A2" at once works without one cancelling
  // the other.
  auto stillOurs = [this, number, token, holds] {
    const auto it = resolveTokens_.find(number);
    return holds() && it != resolveTokens_.end() && it->second == token;
  };
  auto pending = SupportTickets::resolve(number, source_);
  const services::SupportResolveOutcome outcome = co_await std::move(pending);
  if (!*life) co_return;
  if (stillOurs()) {
    AppActionEvents::send("support_message_sent",
                          {{"source", services::sourceWire(source_).toStdString()},
                           {"action", "resolve"},
                           {"outcome", services::resolveOutcomeName(outcome).toStdString()},
                           {"ticket", number.toStdString()}});
    if (outcome != services::SupportResolveOutcome::resolved) {
      resolveStates_[number] = outcome == services::SupportResolveOutcome::busy ? Resolve::busy
                                                                                : Resolve::failed;
    } else {
      co_await loadList_();
      if (!*life) co_return;
      // Looked up again after the wait: the reload erases the state when the ticket is closed or
      // gone, so one still applying means the list shows it open.
      const auto s = resolveStates_.find(number);
      // The desk has not closed it yet: one more look after a pause.
      if (s != resolveStates_.end() && s->second == Resolve::applying && stillOurs()) {
        co_await clock_->sleep(std::chrono::seconds(2));
        if (!*life) co_return;
        if (stillOurs()) co_await loadList_();
        if (!*life) co_return;
      }
    }
  }
  const auto it = resolveTokens_.find(number);
  // Only the request that owns the token tidies up. An applying state left after the second look
  // is removed as well, which frees the button even if the ticket still shows as open; busy and
  // failed stay for the card.
  if (it != resolveTokens_.end() && it->second == token) {
    resolveTokens_.erase(it);
    const auto s = resolveStates_.find(number);
    if (s != resolveStates_.end() && s->second == Resolve::applying) resolveStates_.erase(s);
  }
  Q_EMIT changed();
}

// --- the other channels

QString SupportPageState::telegramUri() const {
  const QString fallback = SupportTickets::fallbackText(
      Translations::instance().t("support_category_" + services::categoryName(category_)), message_);
  QUrl url(services::ApiDeployment::current().supportBotUrl);
  QUrlQuery query;
  // Encoded by hand so that signs in the message cannot split the query: "a&b" becomes "a%26b".
  // setQuery replaces any query the bot address already had.
  query.addQueryItem(QStringLiteral("text"), QString::fromLatin1(QUrl::toPercentEncoding(fallback)));
  url.setQuery(query.toString(QUrl::FullyEncoded), QUrl::StrictMode);
  return url.toString(QUrl::FullyEncoded);
}

QString SupportPageState::emailUri() const {
  const QString fallback = SupportTickets::fallbackText(
      Translations::instance().t("support_category_" + services::categoryName(category_)), message_);
  // The body is the last parameter and is encoded too, because a bare "&" in the message would cut
  // it short there.
  return QStringLiteral("mailto:") + services::ApiDeployment::current().supportEmail +
         QStringLiteral("?subject=") +
         QString::fromLatin1(QUrl::toPercentEncoding(say("support_title"))) +
         QStringLiteral("&body=") + QString::fromLatin1(QUrl::toPercentEncoding(fallback));
}

void SupportPageState::openTelegram() {
  if (!accountHolds()) return;
  async::detach(open_(telegramUri(), QStringLiteral("telegram")));
}

void SupportPageState::openEmail() {
  if (!accountHolds()) return;
  async::detach(open_(emailUri(), QStringLiteral("email")));
}

async::Task<bool> SupportPageState::open_(QString uri, QString channel) {
  const auto holds = captureAccount();
  auto life = life_;
  if (!holds() || !current_) co_return false;
  bool opened = false;
  try {
    auto pending = launch ? launch(uri) : launchUrl(uri);
    opened = co_await std::move(pending);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[support] channel not opened: ") << e.what();
  }
  // If the page was left or the account changed while the link opened, neither the event nor the
  // error notice is sent. An exception from the launcher counts as not opened and leads to the
  // notice.
  if (!*life || !holds() || !current_) co_return opened;
  if (opened)
    AppActionEvents::send("support_fallback_opened",
                          {{"source", services::sourceWire(source_).toStdString()},
                           {"channel", channel.toStdString()}});
  else
    Q_EMIT snack(services::tr(QStringLiteral("unexpected_error")));
  co_return opened;
}

}  // namespace tolvan::app
