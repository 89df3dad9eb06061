// The pages of the app bar's gift and referral buttons and bell. Each page
// loads what it shows itself; home only pushes it.

#include "app/features/gift/gift_pages.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/utils/link_pages.h"

namespace tolvan::app {

void HomePageState::openReferral() {
  async::detach(openBarPage(routes::kReferral));
}

void HomePageState::openAnnouncements() {
  async::detach(openBarPage(routes::kAnnouncements));
}

void HomePageState::openGifts() {
  async::detach(openBarPage(gift_routes::kGifts));
}

async::Task<> HomePageState::openBarPage(QString route) {
  PageSpec page{routes::pageUrl(route), {}};
  try {
    auto pushed = pushRoute(route, std::move(page));
    co_await std::move(pushed);
  } catch (const std::exception& e) {
    home::trace(home::q(std::string("bar: page not opened: ") + e.what()));
  }
}

}  // namespace tolvan::app
