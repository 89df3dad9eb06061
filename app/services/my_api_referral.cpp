// The account's referral programme state: its code, link, level and money.

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

async::Task<DataOrFailure<models::ReferralSummary>> MyAPI::getReferralSummary(ScopePtr accountScope,
                                                                              Guard isCurrent) {
  using Result = DataOrFailure<models::ReferralSummary>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.isCurrent = guard;
    args.acceptHttpStatus = true;
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/referral"), scope, args);
    if (!guard()) co_return accountFailure<models::ReferralSummary>(nullptr, guard);
    const std::optional<http::Json> body = shareBody(reply.data);
    if (reply.statusCode < 200 || reply.statusCode > 299) {
      const std::optional<QString> message = body ? bodyMessage(*body) : std::optional<QString>();
      co_return Result::failure(message.value_or(getErrorMessage(reply.statusCode)), reply);
    }
    std::optional<models::ReferralSummary> summary;
    if (body) summary = models::ReferralSummary::fromJson(models::Json(*body));
    co_return Result::success(summary.value_or(models::ReferralSummary::empty()));
  } catch (...) {
    error = std::current_exception();
  }
  co_return accountFailure<models::ReferralSummary>(error, guard);
}

}  // namespace tolvan::services
