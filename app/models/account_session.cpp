/*
 * Reads one session record from JSON, turning both timestamps into the local time that
 * AccountSession holds.
 */
#include "app/models/account_session.h"

namespace tolvan::models {

namespace {

// A missing, empty or unparsable time gives none instead of failing the session, so either date
// can be absent on its own. Conversion to local time keeps the same instant.
std::optional<DateTime> localTime(const Json& object, std::string_view key) {
  const Json* v = json::present(object, key);
  if (!v) return std::nullopt;
  const auto text = json::textOf(*v);
  if (!text || text->empty()) return std::nullopt;
  const auto parsed = DateTime::parse(*text);
  if (!parsed) return std::nullopt;
  return parsed->toLocal();
}

}  // namespace

AccountSession AccountSession::fromJson(const Json& object) {
  AccountSession s;
  s.id = json::integer(object, "id");
  s.current = json::isTrue(object, "current");
  s.loginMethod = json::text(object, "login_method");
  s.platform = json::text(object, "platform");
  s.appVersion = json::text(object, "app_version");
  s.install = json::text(object, "install");
  s.deviceName = json::text(object, "device_name");
  s.ip = json::text(object, "ip");
  s.createdAt = localTime(object, "created_at");
  s.lastSeenAt = localTime(object, "last_seen_at");
  return s;
}

}  // namespace tolvan::models
