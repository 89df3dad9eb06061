/*
 * Runs the gift list's flows on top of one reload routine. Buying, opening and paying await a page
 * supplied through the ports and then call load(), so what the user did there shows up from fresh
 * data instead of local patches. Coroutines hold a QPointer to the object and test it after a wait
 * before touching members, since the object may be destroyed meanwhile. start() comes first: it
 * supplies the ports, registers the account listener and begins the first load.
 */
#include "app/features/gift/gifts_page.h"

#include <QPointer>

#include "app/features/gift/gift_api.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using services::AppActionEvents;
using services::MyAPI;

GiftsPageState::GiftsPageState(QObject* parent) : QObject(parent) {}

GiftsPageState::~GiftsPageState() {
  // listener_ stays 0 until start() registers, so an object that was never started removes
  // nothing.
  if (listener_) MyAPI::accountRevision().removeListener(listener_);
}

void GiftsPageState::start(Ports ports) {
  ports_ = std::move(ports);
  QPointer<GiftsPageState> self(this);
  listener_ = MyAPI::accountRevision().addListener([self](const int&) {
    if (self) self->accountChanged();
  });
  async::detach(load());
}

bool GiftsPageState::signedIn() const { return MyAPI::auth(); }

void GiftsPageState::accountChanged() {
  gifts_.clear();
  access_ = GiftPurchaseAccessRecord{};
  loading_ = true;
  Q_EMIT changed();
  async::detach(load());
}

async::Task<void> GiftsPageState::load() {
  QPointer<GiftsPageState> self(this);
  // With two overlapping loads numbered 1 and 2, load 1 finds loadGeneration_ at 2 when it resumes
  // and leaves all state, loading_ included, to load 2.
  const int generation = ++loadGeneration_;
  const int revision = MyAPI::accountRevision().value();
  auto checking = GiftPurchaseAccess::check();
  const bool withList = MyAPI::auth();
  std::optional<async::Task<services::DataOrFailure<std::vector<Gift>>>> listing;
  if (withList) listing.emplace(GiftApi::list());
  const GiftPurchaseAccessRecord access = co_await std::move(checking);
  std::optional<services::DataOrFailure<std::vector<Gift>>> list;
  if (listing) list = co_await std::move(*listing);
  if (!self || generation != loadGeneration_ || revision != MyAPI::accountRevision().value())
    co_return;
  loading_ = false;
  access_ = access;
  // When signed out no list was requested and gifts_ stays as it is. A failed request also keeps
  // the earlier gifts and sets only the error text.
  if (list) {
    if (list->isSuccess()) {
      gifts_ = *list->data;
      listError_.reset();
    } else {
      listError_ = list->message;
    }
  }
  Q_EMIT changed();
}

async::Task<void> GiftsPageState::buy() {
  QPointer<GiftsPageState> self(this);
  if (!MyAPI::auth()) {
    bool signedIn = false;
    // Without a signIn port the answer stays false and the purchase ends here.
    if (ports_.signIn) {
      auto asking = ports_.signIn();
      signedIn = co_await std::move(asking);
    }
    if (!self || !signedIn) co_return;
  }
  loading_ = true;
  Q_EMIT changed();
  // Reloaded even when already signed in, because the checks below and the subscription flag read
  // access_ and gifts_.
  co_await load();
  if (!self || !access_.allowed || !access_.catalog || !ports_.openPurchase) co_return;
  auto opening = ports_.openPurchase(access_, giftStoreSubscriptionTaken(gifts_, QStringLiteral("apple")));
  co_await std::move(opening);
  if (self) co_await load();
}

void GiftsPageState::openCode(const QString& text) {
  const auto code = GiftCode::normalize(text);
  if (!code) {
    codeError_ = app::tr(QStringLiteral("gift_code_invalid"));
    Q_EMIT changed();
    return;
  }
  codeError_.reset();
  Q_EMIT changed();
  if (ports_.openRedeem) ports_.openRedeem(*code);
}

async::Task<void> GiftsPageState::openGift(Gift gift) {
  if (!ports_.openReady) co_return;
  QPointer<GiftsPageState> self(this);
  auto opening = ports_.openReady(std::move(gift));
  const std::optional<bool> deleted = co_await std::move(opening);
  if (!self) co_return;
  // Only a present true counts as deleted; an empty result or false skips the message, and the
  // list is reloaded in each case.
  if (deleted == true && ports_.say) ports_.say(app::tr(QStringLiteral("gift_deleted")));
  co_await load();
}

async::Task<void> GiftsPageState::pay(Gift gift) {
  AppActionEvents::send("gift_resume_payment_clicked",
                        {{"gift_id", gift.id}, {"place", "gift_list"}});
  if (!ports_.openResume) co_return;
  QPointer<GiftsPageState> self(this);
  auto opening = ports_.openResume(std::move(gift));
  co_await std::move(opening);
  if (self) co_await load();
}

async::Task<void> GiftsPageState::deleteGift(Gift gift) {
  if (busy(gift.id)) co_return;
  QPointer<GiftsPageState> self(this);
  bool yes = false;
  if (ports_.confirmDelete) {
    auto asking = ports_.confirmDelete();
    yes = co_await std::move(asking);
  }
  if (!self || !yes) co_return;
  // The id is copied because the gift is moved into the request below, while the busy mark still
  // has to be erased afterwards.
  const std::int64_t id = gift.id;
  busyGifts_.insert(id);
  Q_EMIT changed();
  auto deleting = deleteUnpaidGift(std::move(gift), QStringLiteral("gift_list"));
  const std::optional<QString> failure = co_await std::move(deleting);
  if (!self) co_return;
  busyGifts_.erase(id);
  Q_EMIT changed();
  // The returned text is the failure message; it is shown without a reload, so the gift stays
  // listed.
  if (failure) {
    if (ports_.say) ports_.say(*failure);
    co_return;
  }
  if (ports_.say) ports_.say(app::tr(QStringLiteral("gift_deleted")));
  co_await load();
}

void GiftsPageState::recurringChanged(const Gift& gift) {
  for (Gift& g : gifts_)
    if (g.id == gift.id) g = gift;
  Q_EMIT changed();
}

}  // namespace tolvan::app
