/*
 * Serves the history from the installed notices while they report "available", and from the core
 * channel otherwise; the choice is made anew on each fetch or clear. fetch wraps fetch_ and turns
 * an exception into an empty list, and lastAvailability tells an empty history from a missing
 * source.
 */
#include "app/services/split_blocked_sites.h"

#include "app/services/app_host.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "platform/async/channel_call.h"

namespace tolvan::services {

namespace {

async::Task<channels::EncodableValue> callCore(std::string method) {
  // The channel is a local of this coroutine, so it must await the call here for the channel to
  // outlive it.
  const channels::MethodChannel channel(app::AppHost::instance().messenger(),
                                        orvix::OrvixVPNProtocol::kCoreChannel);
  co_return co_await async::invokeMethod(channel, std::move(method));
}

}  // namespace

void SplitBlockedSites::installNotices(std::shared_ptr<BlockedSiteNotices> notices) {
  notices_ = std::move(notices);
}

std::shared_ptr<const void> SplitBlockedSites::currentStart() {
  return notices_ ? notices_->currentStart() : nullptr;
}

bool SplitBlockedSites::isCurrentReceipt(const std::shared_ptr<const void>& start) {
  return notices_ && start && notices_->isCurrentReceipt(start);
}

std::string SplitBlockedSites::permission() {
  return notices_ ? notices_->permission() : "unknown";
}

ValueNotifier<int>& SplitBlockedSites::availabilityChanged() {
  static ValueNotifier<int> changed{0};
  return changed;
}

std::string SplitBlockedSites::noticesAvailability_() {
  return notices_ ? notices_->availability() : "unavailable";
}

async::Task<std::vector<models::BlockedSite>> SplitBlockedSites::fetch_() {
  std::vector<models::BlockedSite> fromNotices;
  if (notices_) fromNotices = co_await notices_->fetch();
  // Asked after the notices' fetch, because their state can change during that wait; if they are
  // not available now, their list is dropped.
  if (noticesAvailability_() == "available") {
    lastAvailability = "available";
    co_return fromNotices;
  }
  std::optional<std::string> reply;
  try {
    const channels::EncodableValue value = co_await callCore(channels::core_calls::kBlockedEvents);
    // A reply that is not a string leaves `reply` empty, just like the two channel errors caught
    // below.
    if (const auto* text = value.getIf<std::string>()) reply = *text;
  } catch (const channels::PlatformException&) {
  } catch (const channels::MissingPluginException&) {
  }
  if (!reply) {
    lastAvailability = noticesAvailability_();
    co_return std::vector<models::BlockedSite>{};
  }
  lastAvailability = "available";
  // If parsing throws, fetch sets the availability back to "unavailable".
  co_return models::BlockedSite::listFromJson(*reply);
}

async::Task<std::vector<models::BlockedSite>> SplitBlockedSites::fetch() {
  try {
    co_return co_await fetch_();
  } catch (...) {
  }
  lastAvailability = "unavailable";
  co_return std::vector<models::BlockedSite>{};
}

async::Task<void> SplitBlockedSites::clear() {
  if (notices_ && noticesAvailability_() == "available") {
    co_await notices_->clear();
    co_return;
  }
  // Errors of the core call are dropped, while those of the notices' own clear above reach the
  // caller.
  try {
    co_await callCore(channels::core_calls::kClearBlockedEvents);
  } catch (...) {
  }
}

async::Task<void> SplitBlockedSites::setNotifications(bool on) {
  if (notices_) co_await notices_->setNotifications(on);
}

async::Task<bool> SplitBlockedSites::notificationsOn() {
  if (!notices_) co_return false;
  co_return co_await notices_->notificationsOn();
}

}  // namespace tolvan::services
