#include "app/services/orvix_attempt_facts.h"

#include <algorithm>

namespace tolvan::services {

void OrvixAttemptFacts::rememberEnrolled(const QString& serviceId, const http::Json& data) {
  try {
    if (!data.is_object()) return;
    int port = 0;
    const auto take = [&](const http::Json& v) {
      if (v.is_number_integer()) port = v.get<int>();
    };
    if (data.contains("port")) take(data["port"]);
    const auto profile = data.find("profile");
    if (port == 0 && profile != data.end() && profile->is_object() &&
        profile->contains("endpoint") && (*profile)["endpoint"].is_object())
      take((*profile)["endpoint"].value("port", http::Json()));
    if (port <= 0 || port > 65535) return;
    enrolled_[serviceId] = {port, QDateTime::currentDateTimeUtc()};
    while (enrolled_.size() > kMaxServices) {
      auto oldest = std::min_element(enrolled_.begin(), enrolled_.end(),
                                     [](auto& a, auto& b) { return a.second.at < b.second.at; });
      enrolled_.erase(oldest);
    }
  } catch (...) {
  }
}

std::optional<OrvixAttemptFacts::Enrolled> OrvixAttemptFacts::enrolled(const QString& serviceId) {
  auto it = enrolled_.find(serviceId);
  if (it == enrolled_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tolvan::services
