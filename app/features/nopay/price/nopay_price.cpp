#include "app/features/nopay/price/nopay_price.h"

#include <QHash>

#include "app/localization/translations.h"
#include "app/services/shared_preferences.h"

namespace tolvan::nopay {

QString wireWord(NopayPriceRoute route) {
  switch (route) {
    case NopayPriceRoute::gateway:
      return QStringLiteral("gateway");
    case NopayPriceRoute::store:
      return QStringLiteral("store");
    case NopayPriceRoute::none:
    case NopayPriceRoute::unknown:
      break;
  }
  return QStringLiteral("none");
}

QString wireWord(NopayPriceState state) {
  switch (state) {
    case NopayPriceState::skeleton:
      return QStringLiteral("skeleton");
    case NopayPriceState::cached:
      return QStringLiteral("cached");
    case NopayPriceState::missing:
      return QStringLiteral("missing");
    case NopayPriceState::fresh:
      break;
  }
  return QStringLiteral("fresh");
}

NopayStoreProducts NopayStoreProducts::fromJson(const Json& j) {
  NopayStoreProducts p;
  p.one = jReqString(j, "one");
  const Json& trial = jMember(j, "one_trial");
  p.oneTrialIos = jString(trial, "ios");
  p.oneTrialAndroidOffer = jString(trial, "android_offer");
  p.pair = jString(j, "pair");
  return p;
}

Json NopayStoreProducts::toJson() const {
  return Json{{"one", s(one)},
              {"one_trial",
               Json{{"ios", orNull(oneTrialIos)}, {"android_offer", orNull(oneTrialAndroidOffer)}}},
              {"pair", orNull(pair)}};
}

PriceHint PriceHint::fromJson(const Json& j) {
  PriceHint h;
  const auto route = jString(j, "route");
  if (route == QStringLiteral("gateway"))
    h.route = NopayPriceRoute::gateway;
  else if (route == QStringLiteral("store"))
    h.route = NopayPriceRoute::store;
  else if (route == QStringLiteral("none"))
    h.route = NopayPriceRoute::none;
  h.currency = jString(j, "currency").value_or(QStringLiteral("USD"));
  h.one = jString(j, "one").value_or(QString());
  h.pair = jString(j, "pair").value_or(QString());
  h.trialDays = jInt(j, "trial_days").value_or(7);
  h.trialAvailable = jBoolOr(j, "trial_available", false);
  h.pairAvailable = jBoolOr(j, "pair_available", false);
  if (const auto products = jObject(j, "store_products"))
    h.storeProducts = NopayStoreProducts::fromJson(*products);
  return h;
}

Json PriceHint::toJson() const {
  return Json{{"route", s(wireWord(route))},
              {"currency", s(currency)},
              {"one", s(one)},
              {"pair", s(pair)},
              {"trial_days", trialDays},
              {"trial_available", trialAvailable},
              {"pair_available", pairAvailable},
              {"store_products", storeProducts ? storeProducts->toJson() : Json(nullptr)}};
}

async::Task<NopayStorePriceResult> NopayStorePriceHandle::settled() {
  if (settled_) co_return *settled_;
  auto waiter = async::Completer<NopayStorePriceResult>::create();
  waiters_.push_back(waiter);
  co_return co_await *waiter;
}

void NopayStorePriceHandle::publish(const NopayStorePriceResult& result) {
  if (disposed_) return;
  value_.setValue(result);
}

void NopayStorePriceHandle::settle(const NopayStorePriceResult& result) {
  if (settled_) return;
  settled_ = result;
  for (auto& w : std::exchange(waiters_, {})) w->complete(result);
}

void NopayStorePriceHandle::cancelTimers() {
  for (auto& t : std::exchange(timers_, {})) t->cancel();
}

void NopayStorePriceHandle::dispose() {
  disposed_ = true;
  cancelTimers();
}

namespace {
std::optional<QString> nonEmptyText(const Json& j, const char* key) {
  auto v = jString(j, key);
  if (!v || v->isEmpty()) return std::nullopt;
  return v;
}
}  // namespace

async::Task<NopayStorePriceCache> NopayStorePriceCache::read() {
  NopayStorePriceCache cache;
  try {
    auto* prefs = co_await app::SharedPreferences::getInstance();
    const auto text = prefs->getString(kPrefsKey);
    if (!text) co_return cache;
    const Json j = Json::parse(s(*text), nullptr, false);
    if (!j.is_object()) co_return cache;
    cache.one = nonEmptyText(j, "one");
    cache.pair = nonEmptyText(j, "pair");
  } catch (...) {
    cache = {};
  }
  co_return cache;
}

async::Task<> NopayStorePriceCache::write(NopayStorePriceCache cache) {
  try {
    auto* prefs = co_await app::SharedPreferences::getInstance();
    const Json j{{"one", orNull(cache.one)}, {"pair", orNull(cache.pair)}};
    co_await prefs->setString(kPrefsKey, q(j.dump()));
  } catch (...) {
  }
}

NopayStorePrices::NopayStorePrices(NopayClock& clock, NopayScheduler& scheduler, StoreQuery query,
                                   std::chrono::milliseconds firstWait,
                                   std::chrono::milliseconds giveUp)
    : clock_(clock),
      scheduler_(scheduler),
      query_(std::move(query)),
      firstWait_(firstWait),
      giveUp_(giveUp) {}

std::shared_ptr<NopayStorePriceHandle> NopayStorePrices::begin(const PriceHint& hint) {
  auto handle = std::make_shared<NopayStorePriceHandle>();
  async::detach(lookup(handle, hint));
  return handle;
}

async::Task<> NopayStorePrices::lookup(std::shared_ptr<NopayStorePriceHandle> handle,
                                       PriceHint hint) {
  const Micros started = clock_.monotonic();
  const NopayStorePriceCache cached = co_await NopayStorePriceCache::read();
  if (handle->disposed_) co_return;
  const auto cachedResult = [cached] {
    return NopayStorePriceResult{NopayPriceState::cached, cached.one, cached.pair, false, 0};
  };
  std::weak_ptr<NopayStorePriceHandle> weak = handle;
  if (!cached.one) {
    const std::int64_t wait = firstWait_.count();
    handle->timers_.push_back(scheduler_.once(firstWait_, [weak, wait] {
      auto h = weak.lock();
      if (!h || h->done_ || h->disposed_) return;
      h->publish({NopayPriceState::missing, std::nullopt, std::nullopt, false, wait});
    }));
  } else {
    handle->publish(cachedResult());
  }
  const std::int64_t giveUpMs = giveUp_.count();
  handle->timers_.push_back(scheduler_.once(giveUp_, [weak, cached, cachedResult, giveUpMs] {
    auto h = weak.lock();
    if (!h || h->done_ || h->disposed_) return;
    const NopayStorePriceResult result =
        cached.one ? cachedResult()
                   : NopayStorePriceResult{NopayPriceState::missing, std::nullopt, std::nullopt,
                                           false, giveUpMs};
    h->publish(result);
    h->settle(result);
  }));

  std::optional<NopayStorePriceResult> answer;
  if (query_) {
    try {
      NopayClock& clock = clock_;
      std::function<std::int64_t()> elapsed = [&clock, started] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - started)
            .count();
      };
      auto asked = query_(hint, cached, std::move(elapsed));
      std::optional<NopayStorePriceResult> got = co_await std::move(asked);
      answer = std::move(got);
    } catch (...) {
      answer.reset();
    }
  }
  handle->done_ = true;
  handle->cancelTimers();
  if (handle->disposed_) co_return;
  NopayStorePriceResult result;
  if (answer && answer->one) {
    NopayStorePriceCache fresh{answer->one, answer->pair ? answer->pair : cached.pair};
    co_await NopayStorePriceCache::write(std::move(fresh));
    result = *answer;
  } else if (!cached.one) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic() - started).count();
    result = {NopayPriceState::missing, std::nullopt, std::nullopt, false, waited};
  } else {
    result = cachedResult();
  }
  handle->publish(result);
  handle->settle(result);
}

std::unique_ptr<NopayStorePrices> liveNopayStorePrices(NopayClock& clock) {
  static RealNopayScheduler scheduler;
  return std::make_unique<NopayStorePrices>(clock, scheduler);
}

namespace {
std::optional<QString> trimmedOrNone(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QString t = text->trimmed();
  if (t.isEmpty()) return std::nullopt;
  return t;
}
std::optional<QString> amount(const QString& value, const QString& currency) {
  if (value.isEmpty()) return std::nullopt;
  return value + QLatin1Char(' ') + currency;
}
}  // namespace

bool NopayPriceInputs::trialAvailable() const {
  return isStore() ? storeTrial : hint.trialAvailable;
}

std::optional<QString> NopayPriceInputs::onePrice() const {
  return isStore() ? trimmedOrNone(storeOne) : amount(hint.one, hint.currency);
}

std::optional<QString> NopayPriceInputs::pairPrice() const {
  return isStore() ? trimmedOrNone(storePair) : amount(hint.pair, hint.currency);
}

bool NopayPriceInputs::rubleNoteShown() const {
  if (hint.route != NopayPriceRoute::gateway || !hint.trialAvailable) return false;
  const QString code = countryCode.trimmed().toUpper();
  return code.isEmpty() || code == QStringLiteral("RU");
}

bool NopayPriceInputs::russianGateway() const {
  if (isStore()) return false;
  const QString code = countryCode.trimmed().toUpper();
  if (!code.isEmpty()) return code == QStringLiteral("RU");
  return rubleNoteShown();
}

bool NopayPriceInputs::applePayGateway() const {
  if (isStore() || russianGateway()) return false;
  return applePayAvailable;
}

QString NopayPriceLine::filledRu() const {
  QString text = textRu;
  for (const auto& [name, value] : values)
    text.replace(QLatin1Char('{') + name + QLatin1Char('}'), value);
  return text;
}

QString NopayPriceLine::toString() const {
  return QStringLiteral("NopayPriceLine(") + key + QStringLiteral(": ") + filledRu() +
         QLatin1Char(')');
}

size_t qHash(const NopayPriceLine& line, size_t seed) {
  return ::qHashMulti(seed, line.key, line.textRu, line.values.size());
}

namespace {
using Values = std::vector<std::pair<QString, QString>>;
NopayPriceLine line(QString key, QString textRu, Values values = {}) {
  return {std::move(key), std::move(textRu), std::move(values)};
}
}  // namespace

NopayPriceLine NopayPriceStrings::homeForm(QString key, QString textRu, Values values) const {
  if (!homeEntry_) {
    key += QStringLiteral("_near");
    textRu.replace(QStringLiteral("в вашей стране"), QStringLiteral("рядом с вами"));
  }
  return line(std::move(key), std::move(textRu), std::move(values));
}

// The free-trial lines name a charge after seven days: any other length
// would misstate the date of the first charge, so they are left out.
std::optional<NopayPriceLine> NopayPriceStrings::trial() const {
  const auto price = inputs_.onePrice();
  if (!inputs_.trialAvailable() || !price || inputs_.hint.trialDays != 7) return std::nullopt;
  if (inputs_.isStore())
    return line(QStringLiteral("nopay.a1.price_trial_store"),
                QStringLiteral("Или 7 дней без оплаты в {store}, потом {price} в месяц. "
                               "Отменить можно в любой момент."),
                {{QStringLiteral("store"), inputs_.storeName}, {QStringLiteral("price"), *price}});
  if (inputs_.applePayGateway())
    return line(QStringLiteral("nopay.a1.price_trial_apple_pay"),
                QStringLiteral("Или 7 дней без оплаты: оформите подписку в Apple Pay, первое "
                               "списание через 7 дней — {price} в месяц. Отменить можно в любой "
                               "момент."),
                {{QStringLiteral("price"), *price}});
  if (inputs_.russianGateway())
    return line(QStringLiteral("nopay.a1.price_trial_gateway"),
                QStringLiteral("Или 7 дней без оплаты: привяжете карту или СБП, первое списание "
                               "через 7 дней — {price} в месяц. Отменить можно в любой момент."),
                {{QStringLiteral("price"), *price}});
  return line(QStringLiteral("nopay.a1.price_trial_gateway_card"),
              QStringLiteral("Или 7 дней без оплаты: привяжете карту, первое списание через 7 "
                             "дней — {price} в месяц. Отменить можно в любой момент."),
              {{QStringLiteral("price"), *price}});
}

std::optional<NopayPriceLine> NopayPriceStrings::pairTrial() const {
  const auto price = inputs_.pairPrice();
  if (inputs_.isStore() || !inputs_.hint.pairAvailable || !inputs_.hint.trialAvailable || !price ||
      inputs_.hint.trialDays != 7)
    return std::nullopt;
  const Values values{{QStringLiteral("price"), *price}};
  if (inputs_.applePayGateway())
    return line(QStringLiteral("nopay.a1.price_pair_trial_apple_pay"),
                QStringLiteral("Или 7 дней без оплаты — на оба VPN: оформите подписку в Apple "
                               "Pay, первое списание через 7 дней — {price} в месяц. Отменить "
                               "можно в любой момент."),
                values);
  if (inputs_.russianGateway())
    return line(QStringLiteral("nopay.a1.price_pair_trial"),
                QStringLiteral("Или 7 дней без оплаты — на оба VPN: привяжете карту или СБП, "
                               "первое списание через 7 дней — {price} в месяц. Отменить можно в "
                               "любой момент."),
                values);
  return line(QStringLiteral("nopay.a1.price_pair_trial_card"),
              QStringLiteral("Или 7 дней без оплаты — на оба VPN: привяжете карту, первое "
                             "списание через 7 дней — {price} в месяц. Отменить можно в любой "
                             "момент."),
              values);
}

std::optional<NopayPriceLine> NopayPriceStrings::keepOne() const {
  if (const auto price = inputs_.onePrice())
    return line(QStringLiteral("nopay.a1.price_keep_one"),
                QStringLiteral("Личный VPN в той же стране · {price} в месяц"),
                {{QStringLiteral("price"), *price}});
  return line(QStringLiteral("nopay.a1.price_keep_one_missing"),
              QStringLiteral("Личный VPN в той же стране · цену покажет {store} перед оплатой"),
              {{QStringLiteral("store"), inputs_.storeName}});
}

std::optional<NopayPriceLine> NopayPriceStrings::keepPair() const {
  if (const auto price = inputs_.pairPrice())
    return homeForm(QStringLiteral("nopay.a1.price_keep_pair"),
                    QStringLiteral("Вход в вашей стране и выход · 2 VPN · {price} в месяц"),
                    {{QStringLiteral("price"), *price}});
  return homeForm(QStringLiteral("nopay.a1.price_keep_pair_unknown"),
                  QStringLiteral("Вход в вашей стране и выход · 2 VPN · цену покажем до оплаты"),
                  {});
}

std::optional<NopayPriceLine> NopayPriceStrings::keepPairShort() const {
  if (const auto price = inputs_.pairPrice())
    return line(QStringLiteral("nopay.a1.price_keep_pair_short"),
                QStringLiteral("2 VPN · {price} в месяц"), {{QStringLiteral("price"), *price}});
  return line(QStringLiteral("nopay.a1.price_keep_pair_short_unknown"),
              QStringLiteral("2 VPN · цену покажем до оплаты"));
}

std::optional<NopayPriceLine> NopayPriceStrings::perMonthOne() const {
  const auto price = inputs_.onePrice();
  if (!price) return std::nullopt;
  return line(QStringLiteral("nopay.a1.price_per_month_one"), QStringLiteral("{price}/мес"),
              {{QStringLiteral("price"), *price}});
}

std::optional<NopayPriceLine> NopayPriceStrings::perMonthPair() const {
  const auto price = inputs_.pairPrice();
  if (!price) return std::nullopt;
  return line(QStringLiteral("nopay.a1.price_per_month_pair"), QStringLiteral("{price}/мес"),
              {{QStringLiteral("price"), *price}});
}

std::optional<NopayPriceLine> NopayPriceStrings::pairFootnote() const {
  if (!inputs_.hint.pairAvailable) return std::nullopt;
  if (const auto price = inputs_.pairPrice())
    return homeForm(QStringLiteral("nopay.a1.price_pair_footnote"),
                    QStringLiteral("Через вход в вашей стране — это 2 VPN: вход и выход. Если "
                                   "решите оставить, {price} в месяц — покажем до оплаты"),
                    {{QStringLiteral("price"), *price}});
  return homeForm(QStringLiteral("nopay.a1.price_pair_footnote_unknown"),
                  QStringLiteral("Через вход в вашей стране — это 2 VPN: вход и выход. Если "
                                 "решите оставить, цену покажем до оплаты"),
                  {});
}

std::optional<NopayPriceLine> NopayPriceStrings::afterTestOne() const {
  const auto price = inputs_.onePrice();
  if (!price) return std::nullopt;
  return line(QStringLiteral("nopay.a1.price_after_test_one"),
              QStringLiteral("После теста — 1 VPN, {price} в месяц."),
              {{QStringLiteral("price"), *price}});
}

std::optional<NopayPriceLine> NopayPriceStrings::afterTestPair() const {
  const auto price = inputs_.pairPrice();
  if (!price) return std::nullopt;
  return line(QStringLiteral("nopay.a1.price_after_test_pair"),
              QStringLiteral("После теста — 2 VPN, {price} в месяц."),
              {{QStringLiteral("price"), *price}});
}

Json NopayPriceShown::toJson() const {
  return Json{{"currency", s(hint.currency)},
              {"one", s(hint.one)},
              {"pair", s(hint.pair)},
              {"route", s(wireWord(hint.route))},
              {"trial_available", trialAvailable},
              {"pair_shown", hint.pairAvailable},
              {"store_price_one", orNull(storeOne)},
              {"store_price_pair", orNull(storePair)}};
}

}  // namespace tolvan::nopay
