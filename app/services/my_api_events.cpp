// POST /events: the analytics batches of the journal.

#include <QDebug>

#include "app/services/api_endpoint.h"
#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"

namespace tolvan::services {

async::Task<std::set<std::string>> MyAPI::sendDiagnosticBatch(std::optional<QString> owner,
                                                              QString deviceId,
                                                              nlohmann::ordered_json records) {
  std::set<std::string> done;
  // A batch of an owner that is no longer current waits for that owner.
  if (owner && owner != trialAnalyticsOwner()) co_return done;
  try {
    auto options = MyAPI::options();
    if (owner)
      options->headers.set(QStringLiteral("Authorization"),
                           QStringLiteral("Bearer ") + accessToken.value_or(QString()));
    options->headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    // The records keep their key order on the wire.
    const nlohmann::ordered_json body{{"device_id", deviceId.toStdString()}, {"events", records}};
    options->rawData = QByteArray::fromStdString(body.dump());
    options->sendTimeout = std::chrono::seconds(5);
    options->receiveTimeout = std::chrono::seconds(5);
    options->acceptAnyStatus = true;
    const http::Response reply = co_await client().post(
        ApiEndpoint::current() + QStringLiteral("/events"), std::nullopt, options);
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

}  // namespace tolvan::services
