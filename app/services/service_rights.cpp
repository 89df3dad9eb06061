#include "app/services/service_rights.h"

#include "app/localization/translations.h"
#include "app/services/app_host.h"
#include "platform/async/channel_call.h"
#include "platform/channels/channel_errors.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/service_calls.h"
#include "platform/channels/socket_channel_client.h"

namespace tolvan::services {

ValueNotifier<QString>& ServiceRights::missing() {
  static ValueNotifier<QString> text;
  return text;
}

async::Task<> ServiceRights::load() {
  if (asked_) co_return;
  asked_ = true;
  try {
    channels::MethodChannel channel(app::AppHost::instance().messenger(),
                                    channels::engine_calls::kChannel);
    const channels::EncodableValue reply =
        co_await async::invokeMethod(channel, channels::engine_calls::kMissingRights);
    serviceAway_ = false;
    refused_ = false;
    const auto* text = std::get_if<std::string>(&reply);
    missing().setValue(text ? QString::fromStdString(*text).trimmed() : QString());
  } catch (const channels::PlatformException& e) {
    // Asked again when the service is back (watchService).
    asked_ = false;
    if (e.code() == channels::kServiceUnavailableCode) setServiceAway();
    if (e.code() == channels::kNotAllowedCode)
      setRefused(QString::fromStdString(e.message().value_or(std::string())));
  } catch (...) {
    // A service without the question (or none at all) says nothing here; a
    // connect still meets its refusal.
    asked_ = false;
  }
}

async::Task<> ServiceRights::askAgain() {
  asked_ = false;
  co_await load();
}

void ServiceRights::setServiceAway() {
  serviceAway_ = true;
  refused_ = false;
  missing().setValue(app::tr(QString::fromLatin1(kServiceAwayKey)));
}

void ServiceRights::setRefused(const QString& words) {
  // The service's own words: what keeps this user out and whom to ask.
  serviceAway_ = false;
  refused_ = true;
  missing().setValue(words.trimmed().isEmpty() ? app::tr(QString::fromLatin1(kServiceAwayKey))
                                               : words.trimmed());
}

void ServiceRights::watchService(channels::BinaryMessenger* appMessenger) {
  if (appMessenger == nullptr) return;
  channels::MethodChannel(*appMessenger, kServiceStateChannel)
      .setMethodCallHandler(
          [](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
            const auto* args = call.arguments.getIf<channels::EncodableMap>();
            if (call.method != "changed" || args == nullptr) return result->notImplemented();
            const auto available = args->find(channels::EncodableValue("available"));
            if (available == args->end() || !available->second.is<bool>()) {
              return result->error("BAD_ARGUMENTS", std::string("changed needs \"available\""));
            }
            if (std::get<bool>(available->second)) {
              // What the service lacks is its own answer: ask it afresh.
              serviceAway_ = false;
              refused_ = false;
              missing().setValue(QString());
              asked_ = false;
              async::detach(load());
            } else if (const auto refused = args->find(channels::EncodableValue("refused"));
                       refused != args->end() &&
                       refused->second == channels::EncodableValue(true)) {
              const auto message = args->find(channels::EncodableValue("message"));
              const auto* words =
                  message == args->end() ? nullptr : message->second.getIf<std::string>();
              setRefused(words ? QString::fromStdString(*words) : QString());
            } else {
              // The window's "message" is English only: the app says it in the user's language.
              setServiceAway();
            }
            result->success();
          });
}

QString ServiceRights::refusalText(const std::string& detail) {
  if (detail.find(std::string(channels::kServiceUnavailableCode) + ":") != std::string::npos)
    return app::tr(QString::fromLatin1(kServiceAwayKey));
  const std::string refused = std::string(channels::kNotAllowedCode) + ":";
  if (const size_t at = detail.find(refused); at != std::string::npos) {
    const QString said = QString::fromStdString(detail.substr(at + refused.size())).trimmed();
    if (!said.isEmpty()) return said;
  }
  const std::string code = std::string(kRefusalCode) + ":";
  const size_t at = detail.find(code);
  if (at == std::string::npos) return {};
  const QString said = QString::fromStdString(detail.substr(at + code.size())).trimmed();
  return said.isEmpty() ? missing().value() : said;
}

void ServiceRights::resetForTesting() {
  asked_ = false;
  serviceAway_ = false;
  refused_ = false;
  missing().setValue(QString());
}

}  // namespace tolvan::services
