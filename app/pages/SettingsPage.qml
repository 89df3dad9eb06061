import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The settings page as the home bar opens it: the way back and the
// account's sign-out, after which the home page's callback runs.
Rectangle {
    id: page
    objectName: "settingsPage"
    // Its onSignedOut() runs after a successful sign-out.
    property QtObject home: null
    color: Theme.pageBase

    SettingsPageState {
        id: settings
        signedOutTarget: page.home
        onSignedOut: if (typeof navigator !== "undefined" && navigator) navigator.pop()
    }
    Component.onCompleted: Qt.callLater(settings.shown)

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 24
        spacing: 16
        PrimaryIconButton {
            objectName: "settingsBack"
            icon: "back"
            tooltip: I18n.t("back")
            callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
        }
        Text {
            Layout.fillWidth: true
            text: I18n.t("settings_title")
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 24
            font.bold: true
        }
        SecondaryTextButton {
            objectName: "settingsAccounts"
            Layout.fillWidth: true
            visible: settings.companyEntry
            label: I18n.t("accounts_title")
            callback: function() { settings.openAccounts() }
        }
        GiftAccountEntry {
            visible: settings.signedIn
            tapAction: function() { settings.openGifts() }
        }
        SecondaryTextButton {
            objectName: "settingsSharing"
            Layout.fillWidth: true
            visible: settings.signedIn
            label: I18n.t("share_nav_title")
            callback: function() { settings.openSharing() }
        }
        SecondaryTextButton {
            objectName: "settingsEmailChange"
            Layout.fillWidth: true
            visible: settings.signedIn
            label: I18n.t("settings_change_email")
            callback: function() { settings.openEmailChange() }
        }
        SecondaryTextButton {
            objectName: "settingsDeleteAccount"
            Layout.fillWidth: true
            visible: settings.signedIn
            label: I18n.t("settings_delete_account")
            callback: function() { settings.openDeleteAccount() }
        }
        SecondaryTextButton {
            objectName: "settingsNotifications"
            Layout.fillWidth: true
            visible: settings.signedIn
            label: I18n.t("settings_notifications")
            callback: function() {
                if (typeof navigator !== "undefined" && navigator) settings.openNotifications(navigator)
            }
        }
        // Below the support entries, except on a TV.
        UpdateSettingsTile {
            Layout.fillWidth: true
            visible: !TvDevice.tv
        }
        SecondaryTextButton {
            objectName: "settingsSignOut"
            Layout.fillWidth: true
            visible: settings.signedIn
            enabled: !settings.signingOut
            label: I18n.t("settings_sign_out")
            callback: function() { settings.signOut() }
        }
        Text {
            objectName: "settingsSignOutError"
            Layout.fillWidth: true
            visible: settings.error !== ""
            text: settings.error
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#E57373"
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
    }
}
