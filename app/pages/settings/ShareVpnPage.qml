import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Inviting someone to a VPN: the link as a QR code and a short address,
// sending, copying or e-mailing it, the scope switch and the shares in use.
Rectangle {
    id: page
    objectName: page.model.sharedTier ? "shared-private-account" : "share-vpn-page"
    color: Theme.pageBase
    required property var model
    Component.onCompleted: {
        page.model.dialogContext = page
        page.model.start()
    }

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    component Note: Rectangle {
        id: note
        property string text
        property color tint
        Layout.fillWidth: true
        visible: text.length > 0
        implicitHeight: noteText.implicitHeight + 20
        radius: 12
        color: Qt.alpha(tint, 0.14)
        border.color: Qt.alpha(tint, 0.4)
        Text {
            id: noteText
            anchors.fill: parent
            anchors.margins: 10
            text: note.text
            color: note.tint
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
    }
    component Action: Rectangle {
        id: action
        property string label
        property bool filled: false
        property var callback: null
        Layout.fillWidth: true
        implicitHeight: 46
        radius: 12
        opacity: enabled ? 1 : 0.45
        color: filled ? "#4265E8" : "#0E192D"
        border.width: 1
        border.color: filled ? "#4265E8" : "#30466B"
        Text {
            anchors.centerIn: parent
            text: action.label
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.weight: 600
        }
        KitTapArea {
            anchors.fill: parent
            radius: action.radius
            label: action.label
            onClicked: if (action.callback) action.callback()
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.DragOverBounds
        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: page.width - 48
            spacing: 12

            PrimaryIconButton {
                objectName: "pageBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { navigator.pop() }
            }
            Line {
                objectName: "pageTitle"
                text: page.model.sharedTier ? "SHARED" : I18n.t("share_vpn")
                font.pixelSize: 22
                font.bold: true
            }
            Line {
                visible: page.model.sharedTier
                text: I18n.t("shared_vpn_device_profile")
            }
            ColumnLayout {
                visible: !page.model.sharedTier
                Layout.fillWidth: true
                spacing: 12
                Line {
                    visible: page.model.hasService
                    text: page.model.location
                    font.pixelSize: 20
                    font.bold: true
                }
                Line {
                    visible: page.model.hasService && page.model.address.length > 0
                    text: page.model.address
                    color: Theme.muted
                }
                Line {
                    text: page.model.scope === "account" ? I18n.t("share_page_intro_account")
                                                         : I18n.t("share_page_intro")
                }
                RowLayout {
                    objectName: "share-scope-switch"
                    visible: page.model.hasService
                    Layout.fillWidth: true
                    spacing: 6
                    Repeater {
                        model: ["service", "account"]
                        delegate: Rectangle {
                            required property string modelData
                            objectName: "share-scope-" + modelData
                            Layout.fillWidth: true
                            implicitHeight: 38
                            radius: 19
                            color: page.model.scope === modelData ? "#4265E8" : "#0E192D"
                            Behavior on color { ColorAnimation { duration: 160 } }
                            Text {
                                anchors.centerIn: parent
                                text: modelData === "service" ? I18n.t("share_scope_service")
                                                              : I18n.t("share_scope_account")
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 13
                            }
                            KitTapArea {
                                anchors.fill: parent
                                radius: parent.radius
                                label: modelData === "service" ? I18n.t("share_scope_service")
                                                               : I18n.t("share_scope_account")
                                onClicked: page.model.switchScope(modelData)
                            }
                        }
                    }
                }
                Rectangle {
                    objectName: "share-link-card"
                    Layout.fillWidth: true
                    implicitHeight: linkColumn.implicitHeight + 32
                    radius: 18
                    color: "#13233F"
                    border.color: "#30466B"
                    ColumnLayout {
                        id: linkColumn
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 16
                        spacing: 8
                        PrimaryLoading {
                            visible: page.model.creating
                            Layout.alignment: Qt.AlignHCenter
                            size: 32
                        }
                        Rectangle {
                            visible: !page.model.creating && page.model.url.length > 0
                            Layout.alignment: Qt.AlignHCenter
                            width: 168 + 24
                            height: 168 + 24
                            radius: 14
                            color: "white"
                            QrCode {
                                objectName: "share-qr"
                                anchors.centerIn: parent
                                width: 168
                                height: 168
                                text: page.model.url
                                color: "#0A1225"
                            }
                        }
                        Line {
                            objectName: "share-url"
                            visible: !page.model.creating && page.model.url.length > 0
                            horizontalAlignment: Text.AlignHCenter
                            text: page.model.shortUrl
                            font.bold: true
                        }
                        Line {
                            visible: !page.model.creating && page.model.url.length > 0
                            horizontalAlignment: Text.AlignHCenter
                            text: I18n.t("share_link_expires") + "\n" + I18n.t("share_qr_hint")
                            color: Theme.muted
                            font.pixelSize: 12
                        }
                        Line {
                            visible: !page.model.creating && page.model.url.length === 0
                            horizontalAlignment: Text.AlignHCenter
                            text: page.model.error.length > 0 ? page.model.error : I18n.t("unexpected_error")
                        }
                        SecondaryTextButton {
                            objectName: "share-retry"
                            visible: !page.model.creating && page.model.url.length === 0
                            Layout.alignment: Qt.AlignHCenter
                            label: I18n.t("share_new_link")
                            callback: function() { page.model.createInviteAgain() }
                        }
                    }
                }
                Note { objectName: "share-message"; text: page.model.message; tint: "#3FBF7F" }
                Note { objectName: "share-error"; text: page.model.error; tint: "#E5484D" }
                Action {
                    objectName: "share-send-link"
                    enabled: page.model.url.length > 0
                    filled: true
                    label: I18n.t("share_send_link")
                    callback: function() { page.model.sendLink() }
                }
                Action {
                    objectName: "share-copy-link"
                    enabled: page.model.url.length > 0
                    label: I18n.t("share_copy_link")
                    callback: function() { page.model.copyLink() }
                }
                Action {
                    objectName: "share-invite-email"
                    visible: !page.model.emailOpen
                    enabled: page.model.url.length > 0
                    label: "@  " + I18n.t("share_invite_email")
                    callback: function() { page.model.openEmail() }
                }
                ColumnLayout {
                    objectName: "share-email-form"
                    visible: page.model.emailOpen
                    Layout.fillWidth: true
                    PrimaryTextField {
                        id: emailField
                        objectName: "share-email-field"
                        Layout.fillWidth: true
                        hint: I18n.t("share_email_hint")
                        text: page.model.email
                        autocorrect: false
                        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    }
                    Connections {
                        target: emailField.input
                        function onTextEdited() { page.model.email = emailField.text }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        SecondaryTextButton {
                            Layout.fillWidth: true
                            label: I18n.t("cancel")
                            callback: function() { page.model.closeEmail() }
                        }
                        SecondaryTextButton {
                            objectName: "share-email-send"
                            visible: !page.model.sendingEmail
                            Layout.fillWidth: true
                            label: I18n.t("share_email_send")
                            callback: function() { page.model.sendEmailInvite() }
                        }
                        PrimaryLoading { visible: page.model.sendingEmail; size: 24 }
                    }
                }
                Rectangle {
                    objectName: "share-open-manage"
                    Layout.fillWidth: true
                    implicitHeight: 48
                    radius: 12
                    color: "#0E192D"
                    border.color: "#30466B"
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 14
                        text: page.model.usageText + "   ›"
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                    TapHandler { onTapped: page.model.openManage() }
                }
            }
        }
    }
}
