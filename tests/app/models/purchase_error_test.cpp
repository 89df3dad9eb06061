// Store purchase errors: which are shown, with which text, and which are the
// user's own cancel and stay silent.

#include <gtest/gtest.h>

#include <QtGlobal>

#include "app/localization/translations.h"
#include "app/services/purchase_error_handler.h"
#include "platform/async/wait.h"
#include "platform/channels/channel_errors.h"

namespace tolvan::services {
namespace {

QStringList* captured = nullptr;
void capture(QtMsgType, const QMessageLogContext&, const QString& line) {
  if (captured) captured->append(line);
}

TEST(PurchaseErrorHandler, CancelsAreSilentAndCodesPickTheirMessage) {
  async::waitFor(app::Translations::instance().initialize(QString("en")));
  const QString generic = app::tr("failure_to_buy_please_try_again");
  const QString store = app::tr("store_error_please_try_again");
  auto platform = [](std::string code, std::optional<std::string> message) {
    return std::make_exception_ptr(
        channels::PlatformException(std::move(code), std::move(message)));
  };
  struct Case {
    const char* why;
    std::exception_ptr error;
    PurchaseErrorResult want;
  } cases[] = {
      {"the store's cancel code", platform("purchase_cancelled", std::nullopt),
       PurchaseErrorResult::silent()},
      {"a cancel told in the message", platform("E1", "Purchase was Cancelled by the user"),
       PurchaseErrorResult::silent()},
      {"network before store", platform("network_store_error", "x"),
       PurchaseErrorResult::show(app::tr("network_error_please_check_connection"))},
      {"billing", platform("billing_unavailable", std::nullopt),
       PurchaseErrorResult::show(app::tr("payment_error_please_try_again"))},
      {"store with its message", platform("storekit_denied", "x"),
       PurchaseErrorResult::show(store + " (storekit_denied: x)")},
      {"store without a message", platform("storekit_denied", std::nullopt),
       PurchaseErrorResult::show(store + " (storekit_denied)")},
      {"codes match in their case", platform("STORE_DOWN", std::nullopt),
       PurchaseErrorResult::show(generic)},
      {"a thrown text that cancels", std::make_exception_ptr(std::string("User CANCELED")),
       PurchaseErrorResult::silent()},
      {"a thrown text", std::make_exception_ptr(QString("declined")),
       PurchaseErrorResult::show(generic)},
      {"another error", std::make_exception_ptr(std::runtime_error("cancelled")),
       PurchaseErrorResult::show(generic)},
      {"no error", nullptr, PurchaseErrorResult::show(generic)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PurchaseErrorHandler::handleError(c.error), c.want) << c.why;
  }
  EXPECT_EQ(PurchaseErrorHandler::handleError(QString("purchase canceled")),
            PurchaseErrorResult::silent());

  QStringList lines;
  captured = &lines;
  const auto previous = qInstallMessageHandler(capture);
  PurchaseErrorHandler::handleError(platform("user_cancelled", "m"));
  qInstallMessageHandler(previous);
  captured = nullptr;
  EXPECT_EQ(lines,
            (QStringList{"🔍 [ERROR HANDLER] PlatformException code: user_cancelled",
                         "🔍 [ERROR HANDLER] PlatformException message: m",
                         "ℹ️ [ERROR HANDLER] Purchase cancelled by user - not showing error"}));
}

}  // namespace
}  // namespace tolvan::services
