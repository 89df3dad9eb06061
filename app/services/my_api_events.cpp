// POST /events: the analytics batches of the journal.

#include <QDebug>

#include "app/services/api_endpoint.h"
#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"

namespace tolvan::services {

namespace {
// POST /events with `body`, 5 s each way; any status comes back. Callers
// pass named values: g++ 12 destroys some temporaries of a co_await
// expression twice.
async::Task<http::Response> postEvents(nlohmann::ordered_json body, std::optional<QString> bearer) {
  auto options = MyAPI::options();
  if (bearer)
    options->headers.set(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + *bearer);
  options->headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  // The records keep their key order on the wire.
  options->rawData = QByteArray::fromStdString(body.dump());
  options->sendTimeout = std::chrono::seconds(5);
  options->receiveTimeout = std::chrono::seconds(5);
  options->acceptAnyStatus = true;
  const QString url = ApiEndpoint::current() + QStringLiteral("/events");
  async::Task<http::Response> sending = MyAPI::client().post(url, std::nullopt, options);
  co_return co_await std::move(sending);
}
}  // namespace

async::Task<std::set<std::string>> MyAPI::sendDiagnosticBatch(std::optional<QString> owner,
                                                              QString deviceId,
                                                              nlohmann::ordered_json records) {
  std::set<std::string> done;
  // A batch of an owner that is no longer current waits for that owner.
  if (owner && owner != trialAnalyticsOwner()) co_return done;
  try {
    const nlohmann::ordered_json body{{"device_id", deviceId.toStdString()}, {"events", records}};
    std::optional<QString> bearer;
    if (owner) bearer = accessToken.value_or(QString());
    async::Task<http::Response> sending = postEvents(body, bearer);
    const http::Response reply = co_await std::move(sending);
    if (reply.statusCode != 200 || !reply.data.is_object()) co_return done;
    const auto data = reply.data.find("data");
    if (data == reply.data.end() || !data->is_object()) co_return done;
    TelemetryCaps::applyServerLimits(data->value("client_limits", http::Json()));
    const http::Json dropped = data->value("dropped_event_ids", http::Json());
    if (dropped.is_array() && !dropped.empty()) {
      bool onlyRejections = true;
      for (const auto& r : records)
        if (!r.is_object() || r.value("name", std::string()) != "diagnostic_event_rejected")
          onlyRejections = false;
      if (!onlyRejections)
        async::detach(ClientDiagnostics::recordTask("diagnostic_event_rejected",
                                                    {{"reason", "server_event_not_supported"},
                                                     {"occurrence_count", dropped.size()},
                                                     {"ok", false}}));
    }
    for (const char* key : {"acknowledged_event_ids", "dropped_event_ids"}) {
      const http::Json ids = data->value(key, http::Json());
      if (!ids.is_array()) continue;
      for (const auto& id : ids)
        if (id.is_string()) done.insert(id.get<std::string>());
    }
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[telemetry] batch not delivered: ") +
                              QString::fromUtf8(e.what());
    done.clear();
  }
  co_return done;
}

bool MyAPI::eventsConsumed(const http::Json& body) {
  if (!body.is_object()) return false;
  const auto data = body.find("data");
  const http::Json& fields = data != body.end() && data->is_object() ? *data : body;
  for (const char* key : {"accepted", "dropped"}) {
    const auto n = fields.find(key);
    if (n != fields.end() && n->is_number() && n->get<double>() >= 1) return true;
  }
  return false;
}

async::Task<bool> MyAPI::sendTrialOfferEvent(QString owner, nlohmann::ordered_json record,
                                             std::optional<QString> deviceId) {
  if (owner != trialAnalyticsOwner()) co_return false;
  try {
    nlohmann::ordered_json body{{"events", nlohmann::ordered_json::array({std::move(record)})}};
    if (deviceId) body["device_id"] = deviceId->toStdString();
    const std::optional<QString> bearer = accessToken.value_or(QString());
    async::Task<http::Response> sending = postEvents(body, bearer);
    const http::Response reply = co_await std::move(sending);
    co_return reply.statusCode == 200 && eventsConsumed(reply.data);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[telemetry] event not delivered: ") +
                              QString::fromUtf8(e.what());
    co_return false;
  }
}

async::Task<bool> MyAPI::sendAnonymousEvent(QString deviceId, nlohmann::ordered_json record) {
  try {
    const nlohmann::ordered_json body{
        {"device_id", deviceId.toStdString()},
        {"events", nlohmann::ordered_json::array({std::move(record)})}};
    const std::optional<QString> bearer;
    async::Task<http::Response> sending = postEvents(body, bearer);
    const http::Response reply = co_await std::move(sending);
    co_return reply.statusCode == 200 && eventsConsumed(reply.data);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[telemetry] event not delivered: ") +
                              QString::fromUtf8(e.what());
    co_return false;
  }
}

}  // namespace tolvan::services
