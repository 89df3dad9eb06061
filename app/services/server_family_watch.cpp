/*
 * Decides when a change in a service's IPv6 address is steady enough to act on. noteConnected
 * stores the family at connect as the baseline, and observe compares later service lists with it.
 * A difference must be seen twice in a row before reconnect_ is awaited, and the baseline moves on
 * only when that call reports success.
 */
#include "app/services/server_family_watch.h"

#include <QString>
#include <algorithm>

namespace tolvan::services {

std::string ServerFamilyWatch::familyOf(const models::ActiveService& service) {
  const bool v6 = service.ipv6 && !QString::fromStdString(*service.ipv6).trimmed().isEmpty();
  return v6 ? "ipv6" : "ipv4-only";
}

void ServerFamilyWatch::noteConnected(const models::ActiveService& service) {
  watched_ = service.id;
  atConnect_ = familyOf(service);
  pending_.reset();
}

async::Task<> ServerFamilyWatch::observe(std::string serviceId,
                                         std::vector<models::ActiveService> services) {
  if (serviceId.empty()) {
    pending_.reset();
    co_return;
  }
  if (busy_) co_return;
  const auto found =
      std::find_if(services.begin(), services.end(),
                   [&](const models::ActiveService& s) { return s.id == serviceId; });
  // A list that cannot tell (the service missing, busy on the server or
  // without anything to connect with) breaks a run of sightings.
  const bool usable =
      found != services.end() && !found->operation && !found->provisioning &&
      (std::any_of(found->protocols.begin(), found->protocols.end(),
                   [](const models::ServiceProtocol& p) { return p.hasAnyArtefact(); }) ||
       (found->configBase64 && !found->configBase64->empty()));
  if (!usable) {
    pending_.reset();
    co_return;
  }
  const std::string family = familyOf(*found);
  if (watched_ != serviceId || !atConnect_) {
    // With no baseline for this service, the first usable list sets one and triggers nothing.
    watched_ = serviceId;
    atConnect_ = family;
    pending_.reset();
    co_return;
  }
  if (family == *atConnect_) {
    pending_.reset();
    co_return;
  }
  // With baseline ipv4-only, a first ipv6 list stops here; a second one passes this test and
  // reconnects.
  if (pending_ != family) {
    pending_ = family;
    co_return;
  }
  pending_.reset();
  busy_ = true;
  bool reconnected = false;
  try {
    if (reconnect_) reconnected = co_await reconnect_(serviceId);
  } catch (...) {
  }
  // After a failed reconnect the old baseline stays, so two more differing lists cause another
  // try.
  if (reconnected) atConnect_ = family;
  busy_ = false;
}

}  // namespace tolvan::services
