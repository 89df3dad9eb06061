import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// A new account with e-mail and password, or Google. Closes with true once
// signed in; opened from the sign-in page, its "login" link closes with the
// typed address instead.
Rectangle {
    id: page
    objectName: "signupPage"
    color: Theme.pageBase

    property string email: ""
    property bool standalone: true
    // Set by the home page's route; this page is the sign-up form either way.
    property bool signUp: true
    readonly property alias signupState: signup

    function closePage(result) {
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    SignupPageState {
        id: signup
        context: page
        standalone: page.standalone
        onCloseRequested: (result) => page.closePage(result)
        onFocusRequested: (field) => {
            if (field === "email") emailField.input.forceActiveFocus()
            else if (field === "password") passwordField.input.forceActiveFocus()
            else if (field === "confirm") confirmField.input.forceActiveFocus()
        }
    }
    Component.onCompleted: signup.shown()
    Component.onDestruction: signup.dispose()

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

    MouseArea {
        anchors.fill: parent
        onClicked: page.forceActiveFocus()
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ColumnLayout {
            id: column
            width: Math.min(480, page.width - 32)
            x: (page.width - width) / 2
            y: 16
            spacing: 14
            PrimaryIconButton {
                objectName: "signupBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { page.closePage(undefined) }
            }
            Line {
                objectName: "signupTitle"
                text: I18n.t("create_account")
                font.pixelSize: 24
                font.bold: true
            }
            PrimaryTextField {
                id: emailField
                objectName: "signupEmail"
                Layout.alignment: Qt.AlignHCenter
                label: I18n.t("email")
                hint: I18n.t("type_your_email")
                text: page.email
                inputMethodHints: Qt.ImhEmailCharactersOnly
                onSubmit: function() { passwordField.input.forceActiveFocus() }
            }
            PrimaryTextField {
                id: passwordField
                objectName: "signupPassword"
                Layout.alignment: Qt.AlignHCenter
                label: I18n.t("password")
                hint: I18n.t("type_your_password")
                obscure: true
                onSubmit: function() { confirmField.input.forceActiveFocus() }
            }
            PrimaryTextField {
                id: confirmField
                objectName: "signupConfirm"
                Layout.alignment: Qt.AlignHCenter
                label: I18n.t("confirm_password")
                hint: I18n.t("type_your_password_again")
                obscure: true
                onSubmit: function() { signup.signUp(confirmField.text, emailField.text, passwordField.text) }
            }
            PrimaryLoading {
                Layout.alignment: Qt.AlignHCenter
                visible: signup.busy
            }
            PrimaryTextButton {
                objectName: "signupButton"
                Layout.alignment: Qt.AlignHCenter
                visible: !signup.busy
                label: I18n.t("sign_up")
                callback: function() { signup.signUp(confirmField.text, emailField.text, passwordField.text) }
            }
            Line {
                objectName: "signupError"
                visible: signup.error !== ""
                text: signup.error
                color: "#F44336"
            }
            SecondaryTextButton {
                objectName: "signup_sign_in_with_this_email"
                Layout.alignment: Qt.AlignHCenter
                visible: signup.emailTaken
                label: I18n.t("sign_in_with_this_email")
                callback: function() { signup.signInWithTakenEmail(emailField.text) }
            }
            Rectangle {
                objectName: "signupGoogle"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 320
                implicitHeight: 52
                radius: 26
                color: "#ffffff"
                enabled: !signup.busy
                opacity: enabled ? 1 : 0.5
                Row {
                    anchors.centerIn: parent
                    spacing: 10
                    Image {
                        objectName: "signup-google-image"
                        source: Kit.asset("assets/images/buttons/google.png")
                        width: 24
                        height: 24
                        sourceSize: Qt.size(48, 48)
                        fillMode: Image.PreserveAspectFit
                        smooth: true
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: I18n.t("continue_with_google")
                        color: "#000000"
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                KitTapArea {
                    anchors.fill: parent
                    radius: 26
                    label: I18n.t("continue_with_google")
                    onClicked: signup.google()
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Text {
                    text: I18n.t("already_have_an_account")
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                SecondaryTextButton {
                    objectName: "signupLogin"
                    label: I18n.t("login")
                    callback: function() { signup.signInWithTakenEmail(emailField.text) }
                }
            }
        }
    }
}
