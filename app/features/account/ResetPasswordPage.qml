import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Asks for a password reset link; after a success it says so for 3 s (or
// until tapped) and leads back to the first route.
Rectangle {
    id: page
    objectName: "resetPasswordPage"
    color: Theme.pageBase
    readonly property alias resetState: reset

    ResetPasswordState { id: reset }
    // The address is what the page asks for: its field takes the keys once
    // the page stands in its route.
    Component.onCompleted: Qt.callLater(function() { emailField.input.forceActiveFocus() })

    component Line: Text {
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 320
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    function leave() {
        if (typeof navigator !== "undefined" && navigator) navigator.popToFirst()
    }

    ColumnLayout {
        width: Math.min(480, page.width - 32)
        x: (page.width - width) / 2
        y: 16
        spacing: 14
        PrimaryIconButton {
            objectName: "resetBack"
            icon: "back"
            enabled: !reset.busy
            opacity: enabled ? 1 : 0.5
            tooltip: I18n.t("back")
            callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
        }
        Line { text: I18n.t("reset_password"); font.pixelSize: 24; font.bold: true }
        PrimaryTextField {
            id: emailField
            objectName: "resetEmail"
            Layout.alignment: Qt.AlignHCenter
            label: I18n.t("email")
            hint: I18n.t("type_your_email")
        }
        PrimaryLoading { Layout.alignment: Qt.AlignHCenter; visible: reset.busy }
        PrimaryTextButton {
            objectName: "resetButton"
            Layout.alignment: Qt.AlignHCenter
            visible: !reset.busy
            label: I18n.t("reset_password")
            callback: function() { page.forceActiveFocus(); reset.resetPassword(emailField.text) }
        }
        Line {
            objectName: "resetError"
            visible: reset.error !== ""
            text: reset.error
            color: "#F44336"
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            enabled: !reset.busy
            opacity: enabled ? 1 : 0.5
            Text {
                text: I18n.t("remember_your_password")
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
            SecondaryTextButton {
                label: I18n.t("login")
                callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
            }
        }
    }

    // The link was sent.
    Rectangle {
        objectName: "resetSent"
        anchors.fill: parent
        visible: reset.sent
        color: "#cc0a1220"
        Column {
            anchors.centerIn: parent
            spacing: 16
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "\u2714"
                color: "#4CAF50"
                font.pixelSize: 44
            }
            Text {
                text: I18n.t("password_reset_email_sent")
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 18
            }
        }
        MouseArea { anchors.fill: parent; onClicked: page.leave() }
        Timer { running: reset.sent; interval: 3000; onTriggered: page.leave() }
    }
}
