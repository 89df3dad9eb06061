#include "app/main/startup_steps.h"

#include <QDebug>
#include <QRegularExpression>
#include <memory>

#include "app/main/app_host.h"
#include "app/services/connection_events.h"
#include "app/services/prefs_repair.h"
#include "app/utils/app_errors.h"
#include "platform/async/channel_call.h"
#include "platform/async/timeout.h"
#include "platform/channels/method_channel.h"

namespace tolvan::app {

std::optional<QString>& StartupSteps::currentStep() {
  static std::optional<QString> step;
  return step;
}

QStringList& StartupSteps::bootFailures() {
  static QStringList notes;
  return notes;
}

async::Task<> StartupSteps::bounded(QString label, async::Task<> work,
                                    std::chrono::milliseconds cap) {
  currentStep() = label;
  try {
    co_await async::timeout(std::move(work), cap);
  } catch (...) {
    qWarning("[STARTUP] %s skipped: %s", qPrintable(label),
             errorText(std::current_exception()).c_str());
  }
}

async::Task<> StartupSteps::reportBootFailures() {
  QStringList notes;
  if (auto note = PrefsRepair::bootNote()) notes << *note;
  notes << bootFailures();
  if (notes.isEmpty()) co_return;
  co_await ConnectionEvents::instance().appError(
      QStringLiteral("startup_boot ") + notes.join(QStringLiteral("; ")),
      QStringLiteral("startup_boot"));
}

async::Task<> StartupSteps::reportStartupGate(QString event, QVariantMap details) {
  co_await ConnectionEvents::instance().appError(
      QStringLiteral("startup_%1 step=%2 waited_ms=%3")
          .arg(event, details.value("step").toString(), details.value("waited_ms").toString()),
      QStringLiteral("startup_gate"));
}

async::Task<> StartupSteps::resetNetwork() {
  // The call holds its channel, so a late answer after the time-out finds it alive.
  auto call = [](std::shared_ptr<channels::MethodChannel> channel) -> async::Task<> {
    co_await async::invokeMethod(*channel, "disconnect");
  };
  co_await async::timeout(call(std::make_shared<channels::MethodChannel>(
                              AppHost::instance().messenger(), "com.tolvanvpn.vpn")),
                          std::chrono::milliseconds(6000));
}

QString StartupSteps::startupSupportUri(const QString& siteBase, const QString& languageTag) {
  const QString code =
      languageTag.toLower().section(QRegularExpression(QStringLiteral("[-_]")), 0, 0);
  QString prefix;
  if (code == QLatin1String("ru")) prefix = QStringLiteral("/ru");
  if (code == QLatin1String("zh")) prefix = QStringLiteral("/cn");
  QString base = siteBase;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base + prefix + QStringLiteral("/support");
}

}  // namespace tolvan::app
