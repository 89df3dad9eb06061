/*
 * Decides whether the SberPay way out may be offered and polls the account's services for signs
 * that a payment went through. A fingerprint taken before payment goes into activatedSince, which
 * compares it with each fresh reading. A failed reading counts as no news, and polling goes on.
 */
#include "app/services/binding_rescue.h"

#include "app/services/my_api.h"
#include "platform/async/timeout.h"

namespace tolvan::services {

ExternalCheckoutReturn::Fingerprint ExternalCheckoutReturn::fingerprint(
    const std::vector<models::ActiveService>& services) {
  const auto text = [](const std::string& s) {
    // A service 42 with neither date gives "42|null|null".
    return s.empty() ? QStringLiteral("null") : QString::fromStdString(s);
  };
  Fingerprint out;
  for (const auto& s : services)
    out.insert(QString::fromStdString(s.id) + QLatin1Char('|') + text(s.paidUntil) +
               QLatin1Char('|') + text(s.trialUntil));
  return out;
}

bool BindingRescue::offered(const QString& checkoutCountry, const QString& languageCode,
                            const QStringList& methodIds) {
  const QString country = checkoutCountry.trimmed().toUpper();
  if (country == QLatin1String("IR")) return false;
  // Either sign is enough: language ru with country DE passes, and so does en with RU.
  if (languageCode != QLatin1String("ru") && country != QLatin1String("RU")) return false;
  return methodIds.contains(kSberPayMethod);
}

async::Task<std::optional<std::vector<models::ActiveService>>> BindingRescue::services(Test test) {
  try {
    auto inner = MyAPI::getActiveServices(nullptr, true, test);
    auto reading = async::timeout(
        std::move(inner), std::chrono::duration_cast<std::chrono::milliseconds>(kServicesLimit));
    auto result = co_await std::move(reading);
    if (!result.isSuccess() || !result.data) co_return std::nullopt;
    co_return std::move(*result.data);
  } catch (...) {
    // A timeout or any other exception becomes none, so the polling loop needs no handling of its
    // own.
    co_return std::nullopt;
  }
}

async::Task<bool> BindingRescue::activatedSince(ExternalCheckoutReturn::Fingerprint before,
                                                Test test, Wait wait, Read read) {
  if (!read) read = [](Test t) { return services(std::move(t)); };
  for (int poll = 0; poll < kPolls; ++poll) {
    if (!test()) co_return true;
    auto reading = read(test);
    const auto list = co_await std::move(reading);
    if (list) {
      const auto now = ExternalCheckoutReturn::fingerprint(*list);
      // Only new entries count; a service that merely disappeared is no sign of a payment.
      for (const auto& entry : now)
        if (!before.count(entry)) co_return true;
    }
    // No wait follows the last poll: four readings and three waits, so at most about 9 s of
    // waiting plus 8 s per reading with the default reader.
    if (poll + 1 < kPolls) {
      auto waiting = wait(std::chrono::duration_cast<std::chrono::milliseconds>(pollEvery));
      const bool waited = co_await std::move(waiting);
      if (!waited) co_return true;
    }
  }
  co_return false;
}

ValueNotifier<std::optional<BindingRescue::Unfinished>>& BindingRescue::externalUnfinished() {
  static ValueNotifier<std::optional<Unfinished>> notifier;
  return notifier;
}

}  // namespace tolvan::services
