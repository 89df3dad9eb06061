// The company policy watch of a connected company service: a changed policy,
// another company or a failed policy request ends the connection.

#include <QtGlobal>

#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"

namespace tolvan::app {

namespace {

// The end-to-end roads shorten the minute between checks; a value that is
// not a positive number of milliseconds keeps it.
std::chrono::milliseconds checkPeriod() {
  bool ok = false;
  const int ms = qEnvironmentVariableIntValue("TOLVAN_COMPANY_POLICY_PERIOD_MS", &ok);
  return ok && ms > 0 ? std::chrono::milliseconds(ms) : CorporatePolicyWatch::kPeriod;
}

}  // namespace

CorporatePolicyWatch& MyVPN::corporatePolicyWatch_() {
  static CorporatePolicyWatch watch(
      [](std::chrono::milliseconds delay, std::function<void()> fn) {
        clock().after(delay, std::move(fn));
      },
      checkPeriod());
  return watch;
}

namespace {

std::string textOf(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return {};
  const auto& v = object[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

async::Task<bool> policyHolds(std::string serviceId, std::string organizationId, int version) {
  auto& get = MyVPN::neighbours().businessGet;
  if (!get) co_return false;
  nlohmann::json policy;
  try {
    policy = co_await get(
        services::MyAPI::businessPath("/me/services/", QString::fromStdString(serviceId), "/policy")
            .toStdString());
  } catch (const std::exception& e) {
    MyVPN::trace(QStringLiteral("company policy check: %1 unavailable: %2")
                     .arg(QString::fromStdString(serviceId), QString::fromUtf8(e.what())));
    throw;
  }
  const bool holds = textOf(policy, "organization_id") == organizationId && policy.is_object() &&
                     policy.contains("version") && policy["version"].is_number_integer() &&
                     policy["version"].get<int>() == version;
  MyVPN::trace(QStringLiteral("company policy check: %1 %2")
                   .arg(QString::fromStdString(serviceId),
                        holds ? QStringLiteral("holds") : QStringLiteral("changed")));
  co_return holds;
}

async::Task<> runStop(std::function<async::Task<bool>()> stop, std::string serviceId) {
  MyVPN::trace(QStringLiteral("company policy no longer holds, stopping %1")
                   .arg(QString::fromStdString(serviceId)));
  co_await stop();
}

}  // namespace

async::Task<bool> MyVPN::watchCorporatePolicy_(models::ActiveService service, int accountRevision,
                                               int policyVersion, int intent, DriverPtr driver,
                                               bool checkImmediately) {
  corporatePolicyWatch_().cancel();
  if (!service.isCorporate()) {
    corporatePolicyTarget_.reset();
    co_return true;
  }
  corporatePolicyTarget_ = CorporatePolicyTarget{accountRevision, service, policyVersion};
  // The core's operation revision is not tracked on this build; the session
  // test rests on the intent, the service and the driver.
  const std::string serviceId = service.id;
  const std::string organizationId = service.corporateOrganizationId.value_or("");
  const DriverPtr watched = driver;
  const int revision = accountRevision;
  const int watchedIntent = intent;
  const int version = policyVersion;
  const std::function<bool()> session = [revision, serviceId, watched] {
    return MyVPN::accountRevision() == revision && activeServiceId == serviceId &&
           activeDriver == watched;
  };
  const std::function<bool()> owns = [session, watchedIntent] {
    return session() && intentRevision == watchedIntent;
  };
  // The stop re-checks its test after taking its own stop intent; the
  // session is still the watched one when that stop is the only newer intent.
  const std::function<bool()> stopStillWanted = [session, watchedIntent] {
    return session() && (intentRevision == watchedIntent || (intentRevision == watchedIntent + 1 &&
                                                             lastStopRevision_ == intentRevision));
  };
  const CorporatePolicyWatch::Check check = [serviceId, organizationId, version] {
    return policyHolds(serviceId, organizationId, version);
  };
  // The watch's own test is `owns`; the stop uses the form that survives its own intent.
  const CorporatePolicyWatch::StopFactory makeStop = [watched, serviceId,
                                                      stopStillWanted](std::function<bool()>) {
    auto stop = captureConditionalStop(watched, stopStillWanted, serviceId);
    return CorporatePolicyWatch::Stop([stop, serviceId] { return runStop(stop, serviceId); });
  };
  co_return co_await corporatePolicyWatch_().start(makeStop, checkImmediately, owns, check);
}

}  // namespace tolvan::app
