/*
 * Maps a purchase error to a translated message or to silence. handleError() rethrows the stored
 * exception to learn its type, then hands platform errors to a check of code and message, and
 * thrown texts to a search for words. Both routes look for a cancellation first and end in the
 * same generic failure when nothing matches.
 */
#include "app/services/purchase_error_handler.h"

#include <QDebug>
#include <string>

#include "app/localization/translations.h"
#include "platform/channels/channel_errors.h"

namespace tolvan::services {
namespace {

PurchaseErrorResult genericFailure() {
  return PurchaseErrorResult::show(app::tr(QStringLiteral("failure_to_buy_please_try_again")));
}

}  // namespace

PurchaseErrorResult PurchaseErrorHandler::handleError(std::exception_ptr error) {
  // Must come first: rethrowing a null exception_ptr is undefined behaviour.
  if (!error) return genericFailure();
  try {
    std::rethrow_exception(error);
  } catch (const channels::PlatformException& e) {
    // A missing message is passed on as empty text, so the code alone decides.
    return handlePlatformException_(QString::fromStdString(e.code()),
                                    QString::fromStdString(e.message().value_or(std::string())));
  } catch (const QString& text) {
    return handleStringError_(text);
  } catch (const std::string& text) {
    return handleStringError_(QString::fromStdString(text));
  } catch (const char* text) {
    return handleStringError_(QString::fromUtf8(text));
  } catch (...) {
    return genericFailure();
  }
}

PurchaseErrorResult PurchaseErrorHandler::handleStringError_(const QString& text) {
  const QString lower = text.toLower();
  // Both spellings count, in upper or lower case: "Purchase Canceled" is silent.
  if (lower.contains(QStringLiteral("cancelled")) || lower.contains(QStringLiteral("canceled"))) {
    qDebug().noquote()
        << "ℹ️ [ERROR HANDLER] Purchase cancelled by user (string) - not showing error";
    return PurchaseErrorResult::silent();
  }
  return genericFailure();
}

PurchaseErrorResult PurchaseErrorHandler::handlePlatformException_(const QString& code,
                                                                   const QString& message) {
  qDebug().noquote() << "🔍 [ERROR HANDLER] PlatformException code: " + code;
  qDebug().noquote() << "🔍 [ERROR HANDLER] PlatformException message: " + message;
  const QString lowerMessage = message.toLower();
  // Codes must match exactly, while the message is searched without regard to case. A code
  // "payment_failed" with the message "User cancelled" is therefore silent, because this test
  // comes before the payment one.
  if (code == QLatin1String("storekit2_purchase_cancelled") ||
      code == QLatin1String("purchase_cancelled") || code == QLatin1String("user_cancelled") ||
      lowerMessage.contains(QStringLiteral("cancelled by the user")) ||
      lowerMessage.contains(QStringLiteral("user cancelled"))) {
    qDebug().noquote() << "ℹ️ [ERROR HANDLER] Purchase cancelled by user - not showing error";
    return PurchaseErrorResult::silent();
  }
  // The first match wins: "store_network_error" gives the network message, not the store one.
  if (code.contains(QLatin1String("network")) || code.contains(QLatin1String("connection"))) {
    return PurchaseErrorResult::show(
        app::tr(QStringLiteral("network_error_please_check_connection")));
  }
  if (code.contains(QLatin1String("payment")) || code.contains(QLatin1String("billing"))) {
    return PurchaseErrorResult::show(app::tr(QStringLiteral("payment_error_please_try_again")));
  }
  if (code.contains(QLatin1String("store"))) {
    // A code "store_down" with the message "busy" adds " (store_down: busy)"; without a message, "
    // (store_down)".
    QString text = app::tr(QStringLiteral("store_error_please_try_again")) + " (" + code;
    if (!message.isEmpty()) text += ": " + message;
    return PurchaseErrorResult::show(text + ")");
  }
  return genericFailure();
}

}  // namespace tolvan::services
