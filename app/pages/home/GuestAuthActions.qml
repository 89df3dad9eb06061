import QtQuick
import Tolvan.Widgets
import Tolvan.Pages

// The guest's "login" and "sign_up" buttons in the location sheet: side by
// side, or one above the other on a narrow window or with large text.
Item {
    id: guest
    objectName: "guestAuthActions"
    required property HomeStatusModel status
    property real topPadding: 24
    readonly property real actionsWidth: Math.min(Math.max(width - 48, 0), 420)
    readonly property bool stacked: status.guestActionsStacked(actionsWidth, 1)
    readonly property real buttonWidth: stacked ? actionsWidth : (actionsWidth - 12) / 2

    Flow {
        x: (guest.width - guest.actionsWidth) / 2
        y: guest.topPadding
        width: guest.actionsWidth
        spacing: 12
        Rectangle {
            objectName: "guestLogin"
            width: guest.buttonWidth
            height: 56
            radius: 28
            color: "#13233f"
            border.color: "#4265e8"
            border.width: 1.5
            Text {
                anchors.centerIn: parent
                text: I18n.t("login")
                textFormat: Text.PlainText
                color: "white"
                font.family: "Raleway"
                font.pixelSize: 16
            }
            KitTapArea { anchors.fill: parent; radius: 28; label: I18n.t("login"); onClicked: guest.status.openAuth(false) }
        }
        Rectangle {
            objectName: "guestSignUp"
            width: guest.buttonWidth
            height: 56
            radius: 28
            color: "#4265e8"
            Text {
                anchors.centerIn: parent
                text: I18n.t("sign_up")
                textFormat: Text.PlainText
                color: "white"
                font.family: "Raleway"
                font.pixelSize: 16
            }
            KitTapArea { anchors.fill: parent; radius: 28; label: I18n.t("sign_up"); onClicked: guest.status.openAuth(true) }
        }
    }
}
