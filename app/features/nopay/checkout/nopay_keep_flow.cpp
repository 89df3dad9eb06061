#include "app/features/nopay/checkout/nopay_keep_flow.h"

#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/screens/signin_sheet.h"

namespace tolvan::nopay {

namespace {
// Cleared on every way out of a guarded run, errors included.
struct Busy {
  bool& flag;
  explicit Busy(bool& f) : flag(f) { flag = true; }
  ~Busy() { flag = false; }
};
}  // namespace

NopayKeepFlow::NopayKeepFlow(NopayEngine& engine, NopayKeepHost host)
    : engine_(&engine), host_(std::move(host)) {}

async::Task<> NopayKeepFlow::keep(QQuickItem* context, bool, NpRegisterReason reason) {
  if (busy_ || !engine_) co_return;
  Busy guard(busy_);
  QPointer<QQuickItem> ctx = context;
  if (!engine_->view().signedIn) {
    co_await signInThenKeep(ctx, reason);
    co_return;
  }
  checkoutOpened_ = true;
  if (host_.addNewServer) co_await host_.addNewServer();
}

async::Task<> NopayKeepFlow::signInForBonus(QQuickItem* context) {
  if (busy_ || !engine_) co_return;
  Busy guard(busy_);
  co_await signInThenKeep(context, NpRegisterReason::bonus);
}

async::Task<> NopayKeepFlow::signInThenKeep(QQuickItem* context, NpRegisterReason reason) {
  QPointer<QQuickItem> ctx = context;
  QPointer<NopayEngine> engine = engine_;
  auto asking = showNopaySignin(ctx, *engine, std::nullopt, reason);
  const std::optional<NopaySigninChoice> choice = co_await std::move(asking);
  if (!choice || !ctx || !engine) co_return;
  // A keep resumes once the sign-in brought the account back.
  if (reason == NpRegisterReason::keep) pending_ = reason;
  switch (*choice) {
    case NopaySigninChoice::google:
    case NopaySigninChoice::apple:
      if (host_.openSignInAutoStart) co_await host_.openSignInAutoStart(memberName(*choice));
      break;
    case NopaySigninChoice::email:
      if (host_.openSignIn) co_await host_.openSignIn(true);
      break;
    case NopaySigninChoice::login:
      if (host_.openSignIn) co_await host_.openSignIn(false);
      break;
  }
}

}  // namespace tolvan::nopay
