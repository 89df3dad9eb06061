/*
 * Asks the runner over a method channel which rights are missing and keeps the answer in one
 * shared notifier. A refused connect is explained by the text in its own detail, or by that stored
 * answer when the detail has none.
 */
#include "app/services/runner_rights.h"

#include "app/main/app_host.h"
#include "platform/async/channel_call.h"
#include "platform/channels/method_channel.h"

namespace tolvan::services {

ValueNotifier<QString>& RunnerRights::missing() {
  static ValueNotifier<QString> text;
  return text;
}

async::Task<> RunnerRights::load() {
  if (asked_) co_return;
  // Set before the first suspension, so a second call during the wait returns at once; a failure
  // clears it and lets a later call ask again.
  asked_ = true;
  try {
    channels::MethodChannel channel(app::AppHost::instance().messenger(), "com.tolvanvpn.vpn");
    const channels::EncodableValue reply = co_await async::invokeMethod(channel, "missingRights");
    if (const auto* text = std::get_if<std::string>(&reply))
      missing().setValue(QString::fromStdString(*text).trimmed());
  } catch (...) {
    // A runner without the question (or none at all) says nothing here; a
    // connect still meets its refusal.
    asked_ = false;
  }
}

QString RunnerRights::refusalText(const std::string& detail) {
  const std::string code = std::string(kRefusalCode) + ":";
  // The code may stand anywhere in the detail: "x NET_ADMIN_REQUIRED: no right" gives "no right".
  const size_t at = detail.find(code);
  if (at == std::string::npos) return {};
  const QString said = QString::fromStdString(detail.substr(at + code.size())).trimmed();
  if (!said.isEmpty()) return said;
  return missing().value();
}

void RunnerRights::resetForTesting() {
  asked_ = false;
  missing().setValue(QString());
}

}  // namespace tolvan::services
