import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Deleting the account: the warning, the subscriptions that keep renewing
// elsewhere, and the confirmation the account needs. Closes with true once
// the account is gone.
Rectangle {
    id: page
    objectName: "deleteAccountPage"
    color: Theme.pageBase
    readonly property alias deleteState: deletion

    function closePage(result) {
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    DeleteAccountPageState {
        id: deletion
        onCloseRequested: (result) => page.closePage(result)
        onChanged: if (deletion.alertShown && !alert.opened) alert.open()
    }
    Component.onCompleted: Qt.callLater(deletion.shown)
    Component.onDestruction: deletion.dispose()
    // The app's return to the foreground polls the browser challenge at once.
    Connections {
        target: Qt.application
        function onStateChanged() { deletion.lifecycle(Qt.application.state === Qt.ApplicationActive) }
    }
    Connections {
        target: deletion
        function onFieldsChanged() {
            if (passwordField.text !== deletion.password) passwordField.text = deletion.password
        }
    }

    AppConfirmDialog {
        id: alert
        objectName: "deleteAccountAlert"
        title: I18n.t("delete_account_title")
        message: I18n.t("delete_account_warning")
        confirmKey: "deleteAccountAlertConfirm"
        confirmLabel: I18n.t("confirm_delete")
        cancelText: I18n.t("cancel")
        danger: true
        onFinished: (result) => deletion.answerAlert(result === true)
    }

    component Line: Text {
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 340
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    component NoticeBox: Rectangle {
        id: box
        property string text
        property string actionText: ""
        property var action: null
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: 340
        implicitHeight: boxColumn.implicitHeight + 24
        radius: 12
        color: "#1fffb74d"
        border.color: "#66ffb74d"
        ColumnLayout {
            id: boxColumn
            anchors.fill: parent
            anchors.margins: 12
            Text {
                Layout.fillWidth: true
                text: box.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            SecondaryTextButton {
                visible: box.actionText !== ""
                label: box.actionText
                callback: function() { if (box.action) box.action() }
            }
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
                    objectName: "deleteAccountBack"
                    icon: "back"
                    tooltip: I18n.t("back")
                    callback: function() { page.closePage(undefined) }
                }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("delete_account_title")
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                }
            }
            Line { text: I18n.t("delete_account_title"); font.pixelSize: 26; font.bold: true }
            Line { objectName: "deleteAccountWarning"; text: I18n.t("delete_account_warning"); color: "#c8d3e6" }

            PrimaryLoading { Layout.alignment: Qt.AlignHCenter; visible: deletion.billingLoading; scale: 0.6 }
            Repeater {
                model: deletion.billingNotices
                NoticeBox {
                    required property var modelData
                    objectName: modelData.key
                    text: modelData.text
                    actionText: modelData.manageText || ""
                    action: function() { deletion.openSubscriptions(modelData.manageUrl) }
                }
            }
            NoticeBox {
                objectName: "delete-billing-unavailable"
                visible: !deletion.billingLoading && !deletion.billingComplete
                text: I18n.t("delete_account_billing_unavailable")
                actionText: I18n.t("delete_account_billing_retry")
                action: function() { deletion.loadBilling() }
            }

            PrimaryTextField {
                id: passwordField
                objectName: "deleteAccountPassword"
                Layout.alignment: Qt.AlignHCenter
                visible: deletion.needsPassword
                obscure: true
                label: I18n.t("password_for_delete")
                hint: I18n.t("type_your_password")
                onTextChanged: deletion.password = text
            }
            Line {
                objectName: "deleteAccountError"
                visible: deletion.error !== ""
                text: deletion.error
                color: "#F44336"
            }

            // The confirmation controls, as the deletion's state lists them.
            Repeater {
                model: deletion.controls
                Item {
                    id: control
                    required property var modelData
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 340
                    implicitHeight: modelData.kind === "line" ? lineText.implicitHeight
                                  : modelData.kind === "codeField" ? codeField.implicitHeight
                                  : 56
                    Text {
                        id: lineText
                        objectName: control.modelData.kind === "line" ? control.modelData.key : ""
                        visible: control.modelData.kind === "line"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: control.modelData.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                    PrimaryTextField {
                        id: codeField
                        objectName: control.modelData.kind === "codeField" ? control.modelData.key : ""
                        visible: control.modelData.kind === "codeField"
                        anchors.horizontalCenter: parent.horizontalCenter
                        label: control.modelData.text
                        inputMethodHints: Qt.ImhDigitsOnly
                        onTextChanged: if (visible) deletion.code = text
                        Component.onCompleted: if (visible) text = deletion.code
                    }
                    PrimaryTextButton {
                        objectName: control.modelData.kind === "button" ? control.modelData.key : ""
                        visible: control.modelData.kind === "button"
                        anchors.horizontalCenter: parent.horizontalCenter
                        label: control.modelData.text
                        callback: function() { page.forceActiveFocus(); deletion.act(control.modelData.key) }
                    }
                }
            }
            PrimaryLoading {
                Layout.alignment: Qt.AlignHCenter
                visible: deletion.busy || deletion.billingLoading
            }
        }
    }
}
