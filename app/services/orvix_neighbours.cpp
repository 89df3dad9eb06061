/*
 * Keeps enrolled ports, unavailable exits and accepted notice versions in static memory, keyed by
 * service. Exit lists from a header or a JSON field pass through the same cleaning, and report
 * then publishes them by handing the notifier a whole new map. The other two classes are plain
 * lookups that answer with nothing or 0 for an unknown service.
 */
#include "app/services/orvix_neighbours.h"

#include <QRegularExpression>
#include <algorithm>

namespace tolvan::services {

void OrvixAttemptFacts::rememberEnrolled(const QString& serviceId, const http::Json& data) {
  try {
    if (!data.is_object()) return;
    int port = 0;
    const auto take = [&](const http::Json& v) {
      if (v.is_number_integer()) port = v.get<int>();
    };
    // A top-level integer wins unless it is 0; a missing or non-integer port leaves 0 here, and
    // the profile's endpoint may then supply it.
    if (data.contains("port")) take(data["port"]);
    const auto profile = data.find("profile");
    if (port == 0 && profile != data.end() && profile->is_object() &&
        profile->contains("endpoint") && (*profile)["endpoint"].is_object())
      take((*profile)["endpoint"].value("port", http::Json()));
    if (port <= 0 || port > 65535) return;
    enrolled_[serviceId] = {port, QDateTime::currentDateTimeUtc()};
    // The 33rd service pushes out the entry with the earliest time; enrolling a service again
    // renews its time.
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

namespace {

QStringList cleanExits(const QStringList& parts) {
  // Signs and leading zeros fail the match, so "007" is dropped and not read as 7.
  static const QRegularExpression id(QStringLiteral("^[1-9][0-9]{0,17}$"));
  QStringList out;
  for (const QString& part : parts) {
    const QString t = part.trimmed();
    if (id.match(t).hasMatch() && !out.contains(t)) out << t;
  }
  // Sorted as text, so "10" comes before "9"; the fixed order lets equal sets compare equal
  // however they arrived.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

QStringList SplitExitNotice::parseHeader(const std::optional<QString>& header) {
  return header ? cleanExits(header->split(QLatin1Char(','))) : QStringList();
}

QStringList SplitExitNotice::parseField(const http::Json& value) {
  QStringList parts;
  if (!value.is_array()) return parts;
  for (const auto& e : value)
    parts << QString::fromStdString(e.is_string() ? e.get<std::string>() : e.dump());
  return cleanExits(parts);
}

ValueNotifier<std::map<QString, QStringList>>& SplitExitNotice::unavailable() {
  static ValueNotifier<std::map<QString, QStringList>> notifier;
  return notifier;
}

void SplitExitNotice::report(const QString& serviceId, const QStringList& exits) {
  auto next = unavailable().value();
  if (exits.isEmpty())
    next.erase(serviceId);
  else
    next[serviceId] = exits;
  unavailable().setValue(std::move(next));
}

int CorporateActivityNotice::acceptedVersion(const QString& serviceId, int accountRevision) {
  auto it = accepted_.find({accountRevision, serviceId});
  return it == accepted_.end() ? 0 : it->second;
}

void CorporateActivityNotice::accept(const QString& serviceId, int accountRevision, int version) {
  accepted_[{accountRevision, serviceId}] = version;
}

}  // namespace tolvan::services
