#include "app/features/links/referral_links.h"

#include <QDebug>

#include "app/services/shared_preferences.h"

namespace tolvan::app {

async::Task<> ReferralLinks::reset() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->remove(kAttachedOnceKey);
  } catch (const std::exception& e) {
    qDebug("[REFERRAL] reset failed: %s", e.what());
  }
}

}  // namespace tolvan::app
