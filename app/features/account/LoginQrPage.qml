import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Signing in by a QR code that a signed-in device scans: the QR sign-in
// panel shows the code, keeps it fresh and polls; closes with true once
// this device is signed in, with false for the password.
Rectangle {
    id: page
    objectName: "loginQrPage"
    color: Theme.pageBase

    property bool closed: false
    function closePage(result) {
        if (closed) return
        closed = true
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }
    LoginQrPageState { id: qr }
    Component.onCompleted: qr.shown()

    component Line: Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 15
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ColumnLayout {
            id: column
            objectName: "login-qr-page"
            width: Math.min(460, page.width - 48)
            x: (page.width - width) / 2
            y: 16
            spacing: 14
            PrimaryIconButton {
                objectName: "login-qr-back"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { page.closePage(false) }
            }
            Line { text: I18n.t("login_qr_title"); font.pixelSize: 22; font.bold: true }
            Line { text: I18n.t("login_qr_text"); color: Theme.muted }
            TvQrSignIn {
                id: panel
                Layout.alignment: Qt.AlignHCenter
                deviceName: qr.deviceName
                layout: "page"
                onSignedIn: page.closePage(true)
            }
            ApprovalButton {
                objectName: "login-qr-password"
                outlined: true
                label: I18n.t("login_approval_with_password")
                callback: function() { page.closePage(false) }
            }
        }
    }
}
