import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Changing the account's e-mail: the new address (with the password, or
// after a fresh sign-in with the provider), the mailed code, done. Closes
// with true once the address changed.
Rectangle {
    id: page
    objectName: "emailChangePage"
    color: Theme.pageBase
    property string source: "profile"
    readonly property alias changeState: change

    function closePage(result) {
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    EmailChangePageState {
        id: change
        source: page.source
        onCloseRequested: (result) => page.closePage(result)
    }
    // The state clears the fields (a wrong code, a refused password).
    Connections {
        target: change
        function onFieldsChanged() {
            if (newField.text !== change.newEmail) newField.text = change.newEmail
            if (passwordField.text !== change.password) passwordField.text = change.password
            if (codeField.text !== change.code) codeField.text = change.code
        }
    }
    Component.onCompleted: Qt.callLater(change.shown)
    Component.onDestruction: change.dispose()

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
    // A 320-wide card with a round icon tinted by its tone.
    component InfoCard: Rectangle {
        id: card
        property string text
        property string tone: "neutral"
        readonly property color tint: tone === "error" ? "#E57373" : tone === "ok" ? "#7FD1A3" : "#64B5F6"
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: 320
        implicitHeight: cardRow.implicitHeight + 24
        radius: 14
        color: Qt.rgba(tint.r, tint.g, tint.b, 0.14)
        border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.5)
        RowLayout {
            id: cardRow
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10
            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 24
                implicitHeight: 24
                radius: 12
                color: card.tint
                Text {
                    anchors.centerIn: parent
                    text: card.tone === "error" ? "!" : card.tone === "ok" ? "\u2713" : "i"
                    color: Theme.pageBase
                    font.bold: true
                    font.pixelSize: 14
                }
            }
            Text {
                Layout.fillWidth: true
                text: card.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
        }
    }
    component StepLabel: Column {
        property int index
        property string label
        readonly property bool done: index < change.stepperPosition
        readonly property bool current: index === change.stepperPosition
        spacing: 4
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 26
            height: 26
            radius: 13
            color: done ? Theme.accentBlue : "transparent"
            border.width: 2
            border.color: done || current ? Theme.accentLight : Theme.navyBorder
            Text {
                anchors.centerIn: parent
                text: done ? "\u2713" : String(index + 1)
                color: done || current ? Theme.white : Theme.muted
                font.pixelSize: 12
                font.bold: true
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: label
            color: done || current ? Theme.white : Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 11
        }
    }

    MouseArea { anchors.fill: parent; onClicked: page.forceActiveFocus() }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        ColumnLayout {
            id: column
            width: Math.min(480, page.width - 32)
            x: (page.width - width) / 2
            y: 16
            spacing: 14
            RowLayout {
                Layout.fillWidth: true
                PrimaryIconButton {
                    objectName: "emailChangeBack"
                    icon: "back"
                    tooltip: I18n.t("back")
                    callback: function() { change.back() }
                }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("email_change_title")
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                }
            }
            // The step's badge: blue to violet, green once done.
            Rectangle {
                id: badge
                objectName: "emailChangeBadge"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 68
                implicitHeight: 68
                radius: 34
                gradient: Gradient {
                    GradientStop { position: 0; color: change.step === "done" ? "#43A047" : Theme.accentBlue }
                    GradientStop { position: 1; color: change.step === "done" ? "#7FD1A3" : Theme.badge }
                }
                Text {
                    anchors.centerIn: parent
                    text: change.step === "done" ? "\u2713" : change.step === "code" ? "\u2709" : "@"
                    color: Theme.white
                    font.pixelSize: 30
                    font.bold: true
                }
                scale: 1
                Connections {
                    target: change
                    function onChanged() { if (change.step === "done" && !grow.running && badge.scale === 1 && !badge.grown) { badge.grown = true; grow.start() } }
                }
                property bool grown: false
                NumberAnimation { id: grow; target: badge; property: "scale"; from: 0.7; to: 1; duration: 350; easing.type: Easing.OutBack }
            }
            Line { text: I18n.t("email_change_title"); font.pixelSize: 28; font.bold: true }
            Row {
                objectName: "emailChangeStepper"
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "form" || change.step === "code" || change.step === "done"
                spacing: 28
                StepLabel { index: 0; label: I18n.t("email_change_step_address") }
                StepLabel { index: 1; label: I18n.t("email_change_step_code") }
                StepLabel { index: 2; label: I18n.t("email_change_step_done") }
            }

            PrimaryLoading {
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "loading" || change.busy
            }

            // unavailable
            InfoCard {
                objectName: "email-change-unavailable"
                visible: change.step === "unavailable"
                tone: "error"
                text: change.unavailableText
            }
            PrimaryTextButton {
                objectName: "email-change-sign-in"
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "unavailable" && change.signInNeeded
                label: I18n.t("email_change_sign_in_again")
                callback: function() { change.signInAgain() }
            }
            PrimaryTextButton {
                objectName: "email-change-retry"
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "unavailable" && change.showRetry
                label: I18n.t("retry")
                callback: function() { change.retry() }
            }

            // form
            InfoCard {
                objectName: "email-change-current"
                visible: change.step === "form"
                text: change.currentText
            }
            PrimaryTextField {
                id: newField
                objectName: "email-change-new"
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "form"
                label: I18n.t("email_change_new_label")
                hint: I18n.t("email_change_new_hint")
                onTextChanged: change.newEmail = text
                onSubmit: function() { change.submitForm() }
            }
            PrimaryTextField {
                id: passwordField
                objectName: "email-change-password"
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "form" && change.needsPassword
                obscure: true
                label: I18n.t("email_change_password_label")
                hint: I18n.t("email_change_password_hint")
                onTextChanged: change.password = text
                onSubmit: function() { change.submitForm() }
            }
            InfoCard {
                objectName: "email-change-reauth-text"
                visible: change.step === "form" && change.reauthNeeded
                text: change.reauthText
            }

            // code
            InfoCard {
                objectName: "email-change-code-sent"
                visible: change.step === "code"
                text: change.codeSentText
            }
            Line { visible: change.step === "code"; text: I18n.t("email_change_code_label"); color: Theme.muted }
            TextField {
                id: codeField
                objectName: "email-change-code"
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "code"
                implicitWidth: 320
                implicitHeight: 56
                horizontalAlignment: TextInput.AlignHCenter
                placeholderText: change.codeHint
                placeholderTextColor: Theme.muted
                color: Theme.white
                font.pixelSize: 24
                font.letterSpacing: 6
                maximumLength: change.codeLength
                inputMethodHints: Qt.ImhDigitsOnly
                validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                onTextChanged: change.code = text
                onAccepted: change.confirm()
                background: Rectangle {
                    radius: 16
                    color: Theme.navy
                    border.width: 1
                    border.color: change.errorText !== "" ? "#E57373" : Theme.navyBorder
                }
            }

            // The error line, under the fields.
            InfoCard {
                objectName: "email-change-error"
                visible: change.errorText !== "" && (change.step === "form" || change.step === "code")
                tone: "error"
                text: change.errorText
            }

            PrimaryTextButton {
                objectName: change.reauthNeeded ? "email-change-reauth" : "email-change-get-code"
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "form" && !change.busy
                label: change.mainButtonText
                callback: function() { page.forceActiveFocus(); change.submitForm() }
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "form"
                KitIcon { name: "check"; size: 12; color: Theme.muted }
                Text {
                    objectName: "email-change-hint"
                    Layout.maximumWidth: 290
                    text: change.hintText
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }

            PrimaryTextButton {
                objectName: "email-change-confirm"
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "code" && !change.busy
                label: I18n.t("email_change_confirm")
                callback: function() { page.forceActiveFocus(); change.confirm() }
            }
            // The resend control: a pill once the countdown ran out, else the shrinking bar.
            Rectangle {
                objectName: "email-change-resend"
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "code" && !change.busy && change.canResend && change.resendLeft === 0
                implicitWidth: 220
                implicitHeight: 40
                radius: 20
                color: "transparent"
                border.color: Theme.accentLight
                Text {
                    anchors.centerIn: parent
                    text: I18n.t("email_change_resend")
                    color: Theme.accentLight
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                MouseArea { anchors.fill: parent; onClicked: change.resend() }
            }
            Rectangle {
                objectName: "email-change-resend-wait"
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "code" && !change.busy && change.canResend && change.resendLeft > 0
                implicitWidth: 220
                implicitHeight: 40
                radius: 20
                color: Theme.navy
                clip: true
                Rectangle {
                    objectName: "emailChangeResendFill"
                    width: change.resendTotal < 1 ? 0 : parent.width * change.resendLeft / change.resendTotal
                    height: parent.height
                    radius: 20
                    color: "#334265E8"
                    Behavior on width { NumberAnimation { duration: 250 } }
                }
                Text {
                    anchors.centerIn: parent
                    text: change.resendText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
            }
            SecondaryTextButton {
                objectName: "email-change-other-address"
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "code" && !change.busy && !change.canResend
                label: I18n.t("email_change_other_address")
                callback: function() { change.toForm() }
            }
            SecondaryTextButton {
                objectName: "email-change-cancel"
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "code" && !change.busy
                label: I18n.t("email_change_cancel")
                callback: function() { change.cancelCode() }
            }

            // done
            InfoCard {
                objectName: "email-change-success"
                visible: change.step === "done"
                tone: "ok"
                text: change.successText
            }
            InfoCard {
                objectName: "email-change-done-sign-in-text"
                visible: change.step === "done" && change.signInNeeded
                tone: "error"
                text: I18n.t("email_change_done_sign_in_text")
            }
            PrimaryTextButton {
                objectName: "email-change-done-sign-in"
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "done" && change.signInNeeded
                label: I18n.t("email_change_sign_in_again")
                callback: function() { change.signInAgain() }
            }
            PrimaryTextButton {
                objectName: "email-change-done"
                Layout.alignment: Qt.AlignHCenter
                visible: change.step === "done" && !change.signInNeeded
                label: I18n.t("email_change_done")
                callback: function() { change.back() }
            }
        }
    }
}
