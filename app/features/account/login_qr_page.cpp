/*
 * Gives the QR sign-in page its device label from ClientIdentity and reports a call of shown() as
 * an event with an empty payload.
 */
#include "app/features/account/login_qr_page.h"

#include <QDebug>

#include "app/services/app_action_events.h"
#include "app/services/client_identity.h"

namespace tolvan::app {

QString LoginQrPageState::deviceName() const {
  return services::ClientIdentity::deviceLabel();
}

void LoginQrPageState::shown() {
  qDebug().noquote() << QStringLiteral("[LOGIN QR] page shown");
  services::AppActionEvents::send("login_qr_shown", nlohmann::ordered_json::object());
}

}  // namespace tolvan::app
