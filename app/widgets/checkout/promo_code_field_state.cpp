/*
 * Drives a promo code box from typed text to a quote that the page stores. Button, chip, link and
 * automatic attempts all pass through apply_(), which numbers the attempt, clears the page's quote
 * and starts runAttempt(); the answer then becomes a quote, a shown refusal, a retry or a removed
 * code. The page answers callbacks by handing in new props through update(), which compares them
 * with the old ones and starts over when the cart key changes. Raising attempt_ is how any step
 * cancels a running attempt, so code that changes the box or cart must do it before anything else
 * can resume.
 */
#include "app/widgets/checkout/promo_code_field_state.h"

#include <QMetaObject>
#include <QVariantMap>
#include <algorithm>
#include <cmath>

#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/services/my_api.h"
#include "app/utils/promo_terms.h"

namespace tolvan::app {
namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// Turns minor units into hundredths before formatting: 1250 is passed on as 12.5.
QString minorText(std::int64_t minor) {
  return q(utils::twoDecimals(static_cast<double>(minor) / 100.0));
}

QString quoteCurrency(const models::PromoQuote& quote) {
  return q(quote.checkoutCurrency.value_or(quote.currency));
}

bool isSource(const std::string& source, std::initializer_list<const char*> any) {
  return std::any_of(any.begin(), any.end(), [&](const char* s) { return source == s; });
}

}  // namespace

// Page codes are compared in this form, and boxCode() follows the same rule, so " save10 " and
// "SAVE10" count as one code. Both have to change together.
std::string normalizePromoCode(const std::string& code) {
  return QString::fromStdString(code).trimmed().toUpper().toStdString();
}

PromoCodeFieldController::PromoCodeFieldController(QObject* parent) : QObject(parent) {
  // Passes changes of the notifier on as the Qt signal, which the `busy` property needs to refresh
  // its bindings.
  busy.addListener([this](const bool&) { Q_EMIT busyChanged(); });
}

bool PromoCodeFieldController::applyChip(const QString& code) {
  return attached_ != nullptr && attached_->applyChip(code);
}

PromoCodeFieldState::PromoCodeFieldState(Props props, Ports ports, QObject* parent)
    : QObject(parent), props_(std::move(props)), ports_(std::move(ports)) {
  if (!ports_.clock) ports_.clock = CheckoutClock::system();
  if (!ports_.now) ports_.now = [] { return models::DateTime::now(); };
  text_ = q(props_.code);
  attach(props_.controller);
  loadOffers_();
  // Runs a turn of the event loop later, so the page's callbacks aren't called while the field is
  // still being constructed.
  scheduleAutoApply_();
}

// Makes current() false before the controller's listeners hear that busy has ended, so a call they
// make back into the field is refused. The controller is cleared only while it still points here,
// because another field may have attached since. The expiry timer must go as well, as its callback
// captures `this`.
PromoCodeFieldState::~PromoCodeFieldState() {
  ++attempt_;
  shown_ = false;
  if (props_.controller && props_.controller->attached_ == this) {
    props_.controller->attached_ = nullptr;
    props_.controller->busy.setValue(false);
  }
  if (expiryTimer_) ports_.clock->cancel(*expiryTimer_);
}

bool PromoCodeFieldState::current() const {
  return shown_ && (!props_.isCurrent || props_.isCurrent());
}

// The attempt number catches edits and newer attempts, the cart key catches a changed cart, and
// current() catches a page that has moved on.
bool PromoCodeFieldState::stillCurrent(int attempt, const std::string& cartKey) const {
  return current() && attempt == attempt_ && cartKey == props_.cartKey;
}

void PromoCodeFieldState::afterFrame(std::function<void()> fn) {
  // Queued on the event loop with this object as context: gone with the field.
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

std::string PromoCodeFieldState::boxCode() const {
  return text_.trimmed().toUpper().toStdString();
}

void PromoCodeFieldState::attach(PromoCodeFieldController* controller) {
  // The last field to attach wins. detach() checks the pointer, so an older field can't cut off
  // its successor.
  if (controller) controller->attached_ = this;
}

void PromoCodeFieldState::detach(PromoCodeFieldController* controller) {
  if (controller && controller->attached_ == this) controller->attached_ = nullptr;
}

void PromoCodeFieldState::update(Props props) {
  Props old = std::move(props_);
  props_ = std::move(props);
  if (old.controller != props_.controller) {
    detach(old.controller);
    attach(props_.controller);
  }
  // The box is overwritten only when it holds a different code. After typing "save10" the page is
  // told "SAVE10" and hands that back; both normalize alike, so the user's own spelling stays in
  // the box.
  if (old.code != props_.code && boxCode() != normalizePromoCode(props_.code)) {
    text_ = q(props_.code);
  }
  if (old.cartKey != props_.cartKey) {
    // A tapped code whose quote the cart change cut short still counts as
    // applied, so that the auto-apply quotes it again for the new cart.
    if (busy_ && inFlight_ && inFlight_->code == normalizePromoCode(props_.code) &&
        inFlight_->source != "requote") {
      appliedCode_ = inFlight_->code;
      appliedKind_ = inFlight_->kind;
    }
    // Raising the number makes the old cart's answer stale. That attempt then skips its own
    // cleanup, so the in-flight record and busy flag have to be cleared here.
    inFlight_.reset();
    ++attempt_;
    setBusy_(false);
    canRetry_ = false;
    setBlock(std::nullopt);
    error_.reset();
    offers_.clear();
    loadOffers_();
  }
  if (blockNotice_) blockNotice_->setDisabled(!current() || props_.busy);
  // Scheduled on every update; lastTried_ keeps this from repeating a quote for the same cart and
  // code.
  scheduleAutoApply_();
  if (old.quote != props_.quote) restartExpiry();
  Q_EMIT changed();
}

// busy_ changes at once, but the controller hears of it a turn later, outside the page's current
// call. The queued step reads busy_ when it runs, so a quick true and false publishes only the
// final value.
void PromoCodeFieldState::setBusy_(bool busy) {
  busy_ = busy;
  if (props_.controller && props_.controller->attached_ == this) {
    afterFrame([this] {
      if (shown_ && props_.controller) props_.controller->busy.setValue(busy_);
    });
  }
}

void PromoCodeFieldState::setBlock(std::optional<models::PromoBlock> block) {
  block_ = std::move(block);
  // The notice is rebuilt for each block rather than updated, so its refresh timer, open state and
  // failure text never carry over from an earlier refusal.
  blockNotice_.reset();
  if (block_) {
    blockNotice_ = std::make_unique<PromoBlockNoticeState>(
        *block_, QStringLiteral("promo_field"), props_.onOpenOrder,
        PromoBlockNoticeState::Ports{ports_.clock, ports_.now});
    blockNotice_->setDisabled(!current() || props_.busy);
  }
}

// Worked out on every read against the current time, so a quote stops counting once it expires,
// even before the page has cleared it.
bool PromoCodeFieldState::applied() const {
  return props_.quote && props_.quote->cartKey == props_.cartKey &&
         !props_.quote->expired(ports_.now()) &&
         props_.quote->code == normalizePromoCode(props_.code);
}

QVariantList PromoCodeFieldState::offers() const {
  QVariantList list;
  if (applied() || props_.hideOffers) return list;
  for (const Json& offer : offers_) {
    // An offer without a string code is still listed, with an empty code; applyChip() refuses that
    // code when tapped.
    const auto code = offer.contains("code") && offer["code"].is_string()
                          ? offer["code"].get<std::string>()
                          : std::string();
    list.push_back(QVariantMap{{"code", q(code)}, {"label", q(utils::promoOfferLabel(offer))}});
  }
  return list;
}

bool PromoCodeFieldState::controlsEnabled() const {
  return current() && !props_.busy && !busy_;
}
// Typing stays possible during an attempt because typed() cancels it. The other controls wait for
// busy_ to clear.
bool PromoCodeFieldState::inputEnabled() const {
  return current() && !props_.busy;
}
bool PromoCodeFieldState::applyEnabled() const {
  // Looks at the page's code, not the box, so the button stays off until the page has taken over
  // the typed text.
  return controlsEnabled() && !props_.code.empty();
}

QString PromoCodeFieldState::appliedCodeText() const {
  return props_.quote ? q(props_.quote->code) : QString();
}

QString PromoCodeFieldState::discountBadge() const {
  // Also keeps the division below away from zero. A discount of 500 on 2000 gives 25 and shows as
  // 25% with a leading minus sign; 5 on 2000 is 0.25, rounds to 0 and shows no badge.
  if (!props_.quote || props_.quote->originalMinor < 1) return {};
  const auto percent = std::lround(static_cast<double>(props_.quote->discountMinor) * 100.0 /
                                   static_cast<double>(props_.quote->originalMinor));
  if (percent <= 0) return {};
  return QString(QChar(0x2212)) + QString::number(percent) + "%";
}

QString PromoCodeFieldState::nextPaymentText() const {
  if (!props_.quote) return {};
  // The amount in the checkout's currency wins over the quote's own, matching the choice in
  // quoteCurrency(). Zero or less means there is no next payment to mention.
  const auto next = props_.quote->checkoutNextMinor.value_or(props_.quote->nextMinor);
  if (next <= 0) return {};
  return app::tr(QStringLiteral("promo_next_payment"),
                 {{"amount", minorText(next)},
                  {"currency", quoteCurrency(*props_.quote)},
                  {"months", QString::number(props_.quote->termMonths)}});
}

QString PromoCodeFieldState::chargeTodayText() const {
  if (!props_.quote || !props_.quote->checkoutTotalMinor) return {};
  return app::tr(QStringLiteral("promo_charge_today"),
                 {{"amount", minorText(*props_.quote->checkoutTotalMinor)},
                  {"currency", quoteCurrency(*props_.quote)}});
}

QString PromoCodeFieldState::giftText() const {
  return props_.quote && props_.quote->gift ? app::tr(QStringLiteral("promo_gift")) : QString();
}

void PromoCodeFieldState::sendEvent(int attempt, const std::string& cartKey,
                                    const std::string& code, const std::string& kind,
                                    const std::string& source, bool ok,
                                    std::optional<std::string> reason) {
  (void)attempt;
  if (props_.onApplied) {
    props_.onApplied(PromoApplyEvent{code, cartKey, kind, source, ok, std::move(reason)});
  }
}

void PromoCodeFieldState::apply_(const std::string& kind, const std::string& source) {
  if (!current()) return;
  const int attempt = ++attempt_;
  const std::string cartKey = props_.cartKey;
  const std::string code = boxCode();
  if (code.empty()) return;
  // Recorded before any callback runs, so a rebuild caused by this attempt doesn't make
  // autoApply_() try the same cart and code again.
  lastTried_ = cartKey + "\n" + code;
  inFlight_ = InFlight{code, source, kind};
  // Busy must be set before the page is told to drop its quote: if that leads to an update, the
  // queued auto-apply finds the field occupied and leaves.
  setBusy_(true);
  canRetry_ = false;
  setBlock(std::nullopt);
  error_.reset();
  Q_EMIT changed();
  if (props_.onQuote) props_.onQuote(std::nullopt);
  async::detach(runAttempt(this, attempt, cartKey, code, kind, source));
}

// Static and fed by value, because the field may be destroyed or given new props while the quote
// is awaited. After the wait, `self` and stillCurrent() decide whether the answer may touch
// anything.
async::Task<> PromoCodeFieldState::runAttempt(QPointer<PromoCodeFieldState> self, int attempt,
                                              std::string cartKey, std::string code,
                                              std::string kind, std::string source) {
  // These sources concern a code that was already accepted once, so a passing failure keeps it and
  // offers a retry. Other sources just show the error.
  const bool requote = isSource(source, {"requote", "retry"});
  bool failed = false;
  try {
    // A local copy keeps the callable, and whatever it captured, alive across the wait even if
    // update() replaces props_.
    auto request = self->props_.requestQuote;
    auto pending = request(code);
    services::DataOrFailure<models::PromoQuote> result = co_await std::move(pending);
    if (self && self->stillCurrent(attempt, cartKey)) {
      if (result.isSuccess() && result.data) {
        // The quote names another cart than the one asked about. The attempt ends quietly, with no
        // error, no event and no applied code.
        if (result.data->cartKey != cartKey) {
          self->inFlight_.reset();
          self->setBusy_(false);
          Q_EMIT self->changed();
          co_return;
        }
        // Noted before the page receives the quote, so an update that follows already sees the
        // code as applied.
        self->appliedCode_ = code;
        self->appliedKind_ = kind;
        if (self->props_.onQuote) self->props_.onQuote(result.data);
        self->sendEvent(attempt, cartKey, code, kind, source, true, std::nullopt);
      } else {
        const QString message =
            result.message.value_or(app::tr(QStringLiteral("promo_unavailable")));
        const std::string reason = result.code && !result.code->isEmpty()
                                       ? result.code->toStdString()
                                       : "promo_unavailable";
        // The details are turned into text and parsed again as models::Json. If that throws, the
        // catch below treats the whole attempt as failed.
        const auto block =
            result.details
                ? models::PromoBlock::tryParse(models::Json::parse(result.details->dump()))
                : std::nullopt;
        // Three outcomes follow. A repeat quote whose refusal isn't final keeps the code and
        // offers a retry; a final one without a block removes the code; everything else shows the
        // message, with a notice if there is a block. So the same final refusal clears the box for
        // "retry" but leaves the code standing for "button".
        if (requote && !services::MyAPI::promoRefusalIsFinal(result.code)) {
          self->sendEvent(attempt, cartKey, code, kind, source, false, reason);
          self->keepForRetry_(kind);
        } else if (requote && !block) {
          self->sendEvent(attempt, cartKey, code, kind, source, false, reason);
          // drop_() raises attempt_ and clears busy itself, so the closing step at the end of this
          // coroutine no longer applies and can't overwrite the state.
          self->drop_(app::tr(QStringLiteral("promo_removed_for_order"),
                              {{"code", q(code)}, {"reason", message}}));
        } else {
          self->error_ = message;
          self->setBlock(block);
          Q_EMIT self->changed();
          self->sendEvent(attempt, cartKey, code, kind, source, false, reason);
        }
      }
    }
  } catch (...) {
    failed = true;
  }
  if (failed && self && self->stillCurrent(attempt, cartKey)) {
    self->sendEvent(attempt, cartKey, code, kind, source, false, "promo_unavailable");
    if (requote) {
      self->keepForRetry_(kind);
    } else {
      self->error_ = app::tr(QStringLiteral("promo_unavailable"));
      Q_EMIT self->changed();
    }
  }
  // Checked afresh, since a callback above may have edited the box, changed the cart or destroyed
  // the field.
  if (self && self->stillCurrent(attempt, cartKey)) {
    self->inFlight_.reset();
    self->setBusy_(false);
    Q_EMIT self->changed();
  }
}

// Leaves the box and appliedCode_ alone so that the code survives the failure. The kind is stored
// for tapRetry(), which lets a retried chip code still report "chip". The block is cleared because
// showRetry() is false while one is set.
void PromoCodeFieldState::keepForRetry_(const std::string& kind) {
  retryKind_ = kind;
  setBlock(std::nullopt);
  canRetry_ = true;
  error_ = app::tr(QStringLiteral("promo_requote_failed"));
  Q_EMIT changed();
}

void PromoCodeFieldState::drop_(const QString& message) {
  ++attempt_;
  inFlight_.reset();
  appliedCode_.reset();
  // Box and applied code are emptied before the page's callbacks, so an update they cause finds
  // nothing left to quote again. The message is set after them, so such an update can't clear it.
  text_.clear();
  if (props_.onDropped) {
    props_.onDropped();
  } else if (props_.onChanged) {
    props_.onChanged(std::string());
  }
  if (props_.onQuote) props_.onQuote(std::nullopt);
  setBusy_(false);
  setBlock(std::nullopt);
  error_ = message;
  Q_EMIT changed();
}

// Any edit ends the running attempt and withdraws the page's quote, because that quote belongs to
// the previous code. The box keeps the text as typed while the page gets the normalized form.
void PromoCodeFieldState::typed(const QString& text) {
  text_ = text;
  const std::string code = boxCode();
  ++attempt_;
  inFlight_.reset();
  setBusy_(false);
  appliedCode_.reset();
  if (props_.onChanged) props_.onChanged(code);
  if (props_.onQuote) props_.onQuote(std::nullopt);
  canRetry_ = false;
  setBlock(std::nullopt);
  error_.reset();
  Q_EMIT changed();
}

void PromoCodeFieldState::done() {
  // Checks the box itself, unlike applyEnabled(), so Enter works even before the page has handed
  // the typed code back.
  if (!current() || props_.busy || busy_ || text_.trimmed().isEmpty()) return;
  apply_("manual", "done");
}

void PromoCodeFieldState::tapApply() {
  if (!applyEnabled()) return;
  apply_("manual", "button");
}

void PromoCodeFieldState::tapRetry() {
  if (!controlsEnabled() || !showRetry()) return;
  apply_(retryKind_, "retry");
}

void PromoCodeFieldState::remove() {
  if (!controlsEnabled()) return;
  ++attempt_;
  appliedCode_.reset();
  text_.clear();
  if (props_.onChanged) props_.onChanged(std::string());
  if (props_.onQuote) props_.onQuote(std::nullopt);
  canRetry_ = false;
  setBlock(std::nullopt);
  error_.reset();
  Q_EMIT changed();
}

bool PromoCodeFieldState::applyChip(const QString& chip) {
  if (!current() || props_.busy || busy_) return false;
  const QString code = chip.trimmed().toUpper();
  if (code.isEmpty()) return false;
  // The box is filled first because apply_() reads its code from there.
  text_ = code;
  if (props_.onChanged) props_.onChanged(code.toStdString());
  if (props_.onQuote) props_.onQuote(std::nullopt);
  canRetry_ = false;
  setBlock(std::nullopt);
  error_.reset();
  Q_EMIT changed();
  apply_("chip", "chip");
  // True means that the chip was taken up, not that its code was accepted; that answer comes
  // later.
  return true;
}

void PromoCodeFieldState::scheduleAutoApply_() {
  afterFrame([this] { autoApply_(); });
}

void PromoCodeFieldState::autoApply_() {
  if (!current() || props_.busy || busy_) return;
  const std::string code = normalizePromoCode(props_.code);
  if (code.empty()) return;
  const bool wasApplied = appliedCode_ == code;
  // The field's own record covers codes applied here; props_.appliedCode lets the page name one
  // applied before this field existed.
  const bool requote = wasApplied || props_.appliedCode == code;
  if (!requote && !props_.fromLink) return;
  const std::string key = props_.cartKey + "\n" + code;
  if (lastTried_ == key) return;
  // Stored before the check for a valid quote, so a code that already has one counts as tried.
  // When that quote later expires, the user has to ask again; the field doesn't do so by itself.
  lastTried_ = key;
  if (props_.quote && props_.quote->code == code && props_.quote->cartKey == props_.cartKey &&
      !props_.quote->expired(ports_.now())) {
    return;
  }
  // Only a code that was applied before is removed here without a request. A code from a link
  // still goes through quoting and can show its refusal.
  if (requote && props_.hiddenForTerm && props_.hiddenForTerm(code)) {
    drop_(app::tr(QStringLiteral("promo_removed_for_term"), {{"code", q(code)}}));
    return;
  }
  if (boxCode() != code) text_ = q(code);
  if (requote) {
    // The original kind is kept while the source changes: a chip code quoted again for a new cart
    // reports kind "chip" and source "requote".
    apply_(wasApplied ? appliedKind_ : props_.appliedKind.value_or("manual"), "requote");
  } else {
    apply_("link", "link");
  }
}

void PromoCodeFieldState::loadOffers_() {
  const int token = ++offersToken_;
  async::detach(runOffers(this, token, props_.cartKey, props_.isCurrent));
}

async::Task<> PromoCodeFieldState::runOffers(QPointer<PromoCodeFieldState> self, int token,
                                             std::string cartKey, std::function<bool()> isCurrent) {
  // Uses the isCurrent passed at the start, not the one in later props, so the load is tied to the
  // page state that began it. A newer token makes an older load stale.
  auto live = [&] {
    return self && self->shown_ && (!isCurrent || isCurrent()) && self->offersToken_ == token &&
           self->props_.cartKey == cartKey;
  };
  if (!live()) co_return;
  std::vector<Json> list;
  if (auto load = self->props_.loadOffers) {
    try {
      auto pending = load();
      std::optional<std::vector<Json>> loaded = co_await std::move(pending);
      if (loaded) list = std::move(*loaded);
    } catch (...) {
      // No suggestions; the box still takes a typed code.
    }
  }
  if (!live()) co_return;
  // The field stores a copy and the page is given the local list, which stays intact even if the
  // callback leads to an update that clears offers_. A failed load ends up here too, as an empty
  // list.
  self->offers_ = list;
  Q_EMIT self->changed();
  if (self->props_.onOffers) self->props_.onOffers(list);
}

void PromoCodeFieldState::restartExpiry() {
  if (expiryTimer_) ports_.clock->cancel(*expiryTimer_);
  expiryTimer_.reset();
  if (!props_.quote) return;
  const auto left = std::chrono::duration_cast<CheckoutClock::Ms>(
      props_.quote->expiresAt.sinceEpoch() - ports_.now().sinceEpoch());
  // A quote 90 s from expiry waits 90000 ms; one that ran out 5 s ago is raised to 0 and expires
  // through the same timer path. The captured values let the callback notice that the quote or
  // cart has changed since.
  expiryTimer_ = ports_.clock->schedule(std::max(left, CheckoutClock::Ms(0)),
                                        [this, quote = props_.quote, cartKey = props_.cartKey,
                                         isCurrent = props_.isCurrent, onQuote = props_.onQuote] {
                                          // The timer has fired, so its id is dropped before
                                          // onQuote can lead to restartExpiry(), which would
                                          // otherwise cancel a spent id.
                                          expiryTimer_.reset();
                                          if (!shown_ || (isCurrent && !isCurrent())) return;
                                          if (props_.quote != quote || props_.cartKey != cartKey)
                                            return;
                                          if (onQuote) onQuote(std::nullopt);
                                          error_ = app::tr(QStringLiteral("promo_quote_expired"));
                                          Q_EMIT changed();
                                        });
}

}  // namespace tolvan::app
