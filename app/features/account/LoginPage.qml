import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Signing in: e-mail and password, a QR code for a signed-in device, a
// confirmation on another device, or Google. Closes with true once signed in.
Rectangle {
    id: page
    objectName: "loginPage"
    color: Theme.pageBase

    property string email: ""
    // "google" starts that sign-in once the page is shown.
    property string autoStart: ""
    // Kept for callers of the old route: the sign-up form is its own page now.
    property bool signUp: false
    readonly property alias loginState: login

    function closePage(result) {
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }
    function focusField(field) {
        if (field === "email") emailField.input.forceActiveFocus()
        else if (field === "password") passwordField.input.forceActiveFocus()
        else page.forceActiveFocus()
    }

    LoginPageState {
        id: login
        context: page
        autoStart: page.autoStart
        onCloseRequested: (result) => page.closePage(result)
        onFocusRequested: (field) => page.focusField(field)
        onEmailFilled: (email) => emailField.text = email
    }
    Component.onCompleted: Qt.callLater(login.shown)
    Component.onDestruction: login.dispose()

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
    component AltTile: Rectangle {
        id: tile
        property string label
        property var callback: null
        Layout.fillWidth: true
        implicitHeight: 72
        radius: 14
        enabled: !login.busy
        opacity: enabled ? 1 : 0.5
        color: tileArea.pressed || tileArea.activeFocus ? "#244265E8" : "#0E192D"
        border.width: tileArea.pressed || tileArea.activeFocus ? 1.2 : 1
        border.color: tileArea.pressed || tileArea.activeFocus ? "#4265E8" : "#13233F"
        Behavior on color { ColorAnimation { duration: 200 } }
        Text {
            anchors.fill: parent
            anchors.margins: 8
            text: tile.label
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        KitTapArea {
            id: tileArea
            anchors.fill: parent
            radius: tile.radius
            label: tile.label
            onClicked: if (tile.callback) tile.callback()
        }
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
            // A television's QR card beside its steps takes the room of a wide screen.
            width: Math.min(TvDevice.tv ? 720 : 480, page.width - 32)
            x: (page.width - width) / 2
            y: 16
            spacing: 14
            PrimaryIconButton {
                objectName: "loginBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { page.closePage(undefined) }
            }
            // On a TV the QR code comes first; the e-mail form stays below it.
            Loader {
                Layout.fillWidth: true
                active: TvDevice.tv
                visible: active
                sourceComponent: ColumnLayout {
                    spacing: 12
                    TvQrSignIn {
                        Layout.fillWidth: true
                        deviceName: "Android TV"
                        layout: "tv"
                        onSignedIn: page.closePage(true)
                    }
                    Line { text: I18n.t("tv_qr_or_email"); color: Theme.muted }
                }
            }
            Line {
                objectName: "loginTitle"
                text: I18n.t("login")
                font.pixelSize: 24
                font.bold: true
            }
            PrimaryTextField {
                id: emailField
                objectName: "loginEmail"
                Layout.alignment: Qt.AlignHCenter
                label: I18n.t("email")
                hint: I18n.t("type_your_email")
                text: page.email
                inputMethodHints: Qt.ImhEmailCharactersOnly
                onSubmit: function() { passwordField.input.forceActiveFocus() }
            }
            PrimaryTextField {
                id: passwordField
                objectName: "loginPassword"
                Layout.alignment: Qt.AlignHCenter
                label: I18n.t("password")
                hint: I18n.t("type_your_password")
                obscure: true
                onSubmit: function() { login.login(emailField.text, passwordField.text) }
            }
            SecondaryTextButton {
                objectName: "loginForgotPassword"
                Layout.alignment: Qt.AlignHCenter
                label: I18n.t("forgot_password")
                callback: function() { login.forgotPassword() }
            }
            PrimaryLoading {
                Layout.alignment: Qt.AlignHCenter
                visible: login.busy
            }
            PrimaryTextButton {
                objectName: "loginButton"
                Layout.alignment: Qt.AlignHCenter
                visible: !login.busy
                label: I18n.t("login")
                callback: function() { login.login(emailField.text, passwordField.text) }
            }
            Line {
                objectName: "loginError"
                visible: login.error !== ""
                text: login.error
                color: "#F44336"
            }
            Line { text: I18n.t("or"); color: Theme.muted }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 320
                visible: !TvDevice.tv
                spacing: 12
                AltTile {
                    objectName: "login-qr-button"
                    label: I18n.t("login_qr_button")
                    callback: function() { login.signInWithQr() }
                }
                AltTile {
                    objectName: "login-approval-button"
                    label: I18n.t("login_approval_button")
                    callback: function() { login.confirmInApp(emailField.text) }
                }
            }
            Line {
                objectName: "login-approval-error"
                visible: login.approvalError !== ""
                text: login.approvalError
                color: "#E57373"
            }
            Rectangle {
                objectName: "login-google-button"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 320
                implicitHeight: 52
                radius: 26
                color: "#ffffff"
                enabled: !login.busy
                opacity: enabled ? 1 : 0.5
                Row {
                    anchors.centerIn: parent
                    spacing: 10
                    Image {
                        objectName: "login-google-image"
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
                    onClicked: login.google()
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Text {
                    text: I18n.t("don_t_have_an_account")
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                SecondaryTextButton {
                    objectName: "loginSignUp"
                    label: I18n.t("sign_up")
                    callback: function() { login.openSignUp(emailField.text) }
                }
            }
        }
    }
}
