#pragma once

// Who is offered a way out after a web payment that ended without a purchase:
// the Russian market (its language or its checkout country, never Iran),
// and only where SberPay is among the page's methods. After a payment window
// closed with no answer, the account's services are polled a short while to
// tell a payment that went through from one that did not.

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "app/models/active_services.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::services {

// What the account's services looked like before a payment page opened: one
// "id|paid until|trial until" per service, so that a service added, paid
// further or given a trial shows as a new entry.
class ExternalCheckoutReturn {
 public:
  using Fingerprint = std::set<QString>;
  static Fingerprint fingerprint(const std::vector<models::ActiveService>& services);
};

class BindingRescue {
 public:
  static inline const QString kSberPayMethod = QStringLiteral("payssion_sberpay_ru");
  static constexpr std::chrono::seconds pollEvery{3};
  static constexpr int kPolls = 4;
  static constexpr std::chrono::seconds kServicesLimit{8};

  using Test = std::function<bool()>;
  // Resolves true once the delay passed, false when the wait was cancelled.
  using Wait = std::function<async::Task<bool>(std::chrono::milliseconds)>;
  using Read = std::function<async::Task<std::optional<std::vector<models::ActiveService>>>(Test)>;

  struct Unfinished {
    int serial = 0;
    QString source;
    bool operator==(const Unfinished&) const = default;
  };

  static bool offered(const QString& checkoutCountry, const QString& languageCode,
                      const QStringList& methodIds);

  // True when some service changed since `before`, or when the caller moved on
  // (the test fails, or a wait was cancelled): either way nothing is to be offered.
  // `read` empty: the account's services through the API, within 8 s.
  static async::Task<bool> activatedSince(ExternalCheckoutReturn::Fingerprint before, Test test,
                                          Wait wait, Read read = {});
  // The account's services, or none on a failure or after 8 s.
  static async::Task<std::optional<std::vector<models::ActiveService>>> services(Test test);

  // A payment finished outside the app without a purchase; only "purchase" concerns the page.
  static ValueNotifier<std::optional<Unfinished>>& externalUnfinished();
};

}  // namespace tolvan::services
