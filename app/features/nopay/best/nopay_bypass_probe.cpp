#include "app/features/nopay/best/nopay_bypass_probe.h"

#include <QtDebug>

#include "app/models/vpn_package_model.h"

namespace tolvan::nopay {

NopayBypassProbe::NopayBypassProbe(int a, std::chrono::milliseconds t, Channel channel)
    : attempts(a), timeout(t), channel_fn_(std::move(channel)) {}

NopayBypassProbe::~NopayBypassProbe() = default;

async::Task<std::optional<std::vector<Json>>> NopayBypassProbe::channel_(
    QStringList, std::chrono::milliseconds) {
  co_return std::nullopt;
}

async::Task<std::optional<std::chrono::microseconds>> NopayBypassProbe::measure(
    models::VpnPackage package) {
  const std::optional<QUrl> target = best_location::HttpsLocationProbe::targetFor(package);
  if (!target) co_return std::nullopt;
  const QString url = target->toString();
  if (bypassOpen_ && channel_fn_) {
    std::optional<std::int64_t> best;
    bool answered = true;
    for (int i = 0; i < attempts; ++i) {
      auto asking = channel_fn_(QStringList{url}, timeout);
      const std::optional<std::vector<Json>> rows = co_await std::move(asking);
      if (!rows) {
        answered = false;
        break;
      }
      for (const Json& row : *rows) {
        if (!row.is_object() || row.value("url", std::string()) != url.toStdString()) continue;
        const auto status = jInt(row, "status"), ms = jInt(row, "ms");
        if (status && *status > 0 && ms && *ms > 0) best = best ? std::min(*best, *ms) : *ms;
        break;
      }
    }
    if (answered) {
      lastViaBypass_ = true;
      if (!best) co_return std::nullopt;
      co_return std::chrono::milliseconds(*best);
    }
    bypassOpen_ = false;
    qDebug().noquote() << "[nopay] best location: no bypass path, measuring through the tunnel";
  }
  lastViaBypass_ = false;
  if (!https_) https_ = std::make_unique<best_location::HttpsLocationProbe>();
  auto measuring = https_->measure(std::move(package));
  co_return co_await std::move(measuring);
}

void NopayBypassProbe::close() {
  if (https_) https_->close();
}

}  // namespace tolvan::nopay
