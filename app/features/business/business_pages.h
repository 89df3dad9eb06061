#pragma once

// Opening the company pages on the app's navigator: the accounts page and,
// from its organization rows, the details of one company (or, when the
// account changed meanwhile, the page that says so).

#include <QString>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/async/task.h"

namespace tolvan::app {

inline const QString kBusinessPageRoute = QStringLiteral("Business Page");
inline const QString kCompanyDetailsRoute = QStringLiteral("Company Details");

// `onSignedOut` runs just before a switch or an add changes the account.
async::Task<> openBusinessPage(std::function<void()> onSignedOut = {});
async::Task<> openCompanyDetails(nlohmann::json organization, int revision);

}  // namespace tolvan::app
