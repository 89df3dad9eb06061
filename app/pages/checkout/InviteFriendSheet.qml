import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The invitation after a payment: the reward rates, the friend's link with
// copy and share, the programme's details, and "not now". It closes with
// {exit}, or with nothing when tapped outside; its state records whether
// the user acted.
Item {
    id: sheet
    objectName: "inviteFriendSheet"
    // InviteFriendSheetState
    property var model: null
    property string tier: "personal"

    // Once its properties are set: the roads read what the sheet shows.
    Component.onCompleted: Qt.callLater(function() {
        console.log("[INVITE] sheet shown tier=" + sheet.tier + " link=" + (sheet.model ? sheet.model.linkShown : ""))
    })

    // The share sheet opens over the share button.
    onModelChanged: if (sheet.model) sheet.model.shareAnchor = shareButton

    function finish(exit) {
        const result = exit === undefined ? {} : { "exit": exit }
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }

    Rectangle {
        anchors.fill: parent
        color: "#99000000"
        MouseArea { anchors.fill: parent; onClicked: sheet.finish(undefined) }
    }
    Rectangle {
        objectName: "invite-friend-sheet"
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(520, parent.width)
        height: Math.min(parent.height - 24, column.implicitHeight + 42)
        radius: 22
        color: "#13233F"
        border.width: 1
        border.color: "#30466B"
        MouseArea { anchors.fill: parent }
        Flickable {
            anchors.fill: parent
            contentHeight: column.implicitHeight + 42
            clip: true
            ColumnLayout {
                id: column
                x: 22
                y: 10
                width: parent.width - 44
                spacing: 12
                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    width: 40; height: 4; radius: 2
                    color: "#30466B"
                }
                RowLayout {
                    Layout.fillWidth: true
                    Rectangle {
                        implicitWidth: 52; implicitHeight: 52; radius: 26
                        color: Qt.rgba(0.686, 0.541, 0.875, 0.2)
                        KitIcon { anchors.centerIn: parent; name: "gift"; size: 24; color: "#AF8ADF" }
                    }
                    Item { Layout.fillWidth: true }
                    PrimaryIconButton {
                        objectName: "invite-friend-close"
                        icon: "close"
                        tooltip: I18n.t("close")
                        callback: function() { sheet.finish("closeButton") }
                    }
                }
                Line { text: I18n.t("invite_after_payment_title"); font.pixelSize: 21; font.weight: 800 }
                Line {
                    objectName: "invite-friend-body"
                    text: sheet.model ? sheet.model.body : ""
                    color: "#C9D6EE"
                    font.pixelSize: 14
                }
                Line {
                    objectName: "invite-friend-tiers"
                    visible: text.length > 0
                    text: sheet.model ? sheet.model.tiersLine : ""
                    color: "#AF8ADF"
                    font.pixelSize: 13
                }
                Rectangle {
                    readonly property bool copied: sheet.model !== null && sheet.model.copied
                    Layout.fillWidth: true
                    implicitHeight: 48
                    radius: 12
                    color: "#0E192D"
                    border.width: 1
                    border.color: copied ? "#3FBF7F" : "#30466B"
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 4
                        Text {
                            objectName: "invite-friend-link"
                            Layout.fillWidth: true
                            text: sheet.model ? sheet.model.linkShown : ""
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignLeft
                            LayoutMirroring.enabled: false
                            elide: Text.ElideRight
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                        }
                        SecondaryTextButton {
                            objectName: "invite-friend-copy"
                            label: (parent.parent.copied ? "\u2713 " : "") + I18n.t("copy")
                            callback: function() { if (sheet.model) sheet.model.copy() }
                        }
                    }
                }
                Line {
                    objectName: "invite-friend-copied"
                    visible: sheet.model !== null && sheet.model.copied
                    text: I18n.t("referral_link_copied")
                    color: "#3FBF7F"
                    font.pixelSize: 13
                }
                Rectangle {
                    id: shareButton
                    objectName: "invite-friend-share"
                    Layout.fillWidth: true
                    implicitHeight: 50
                    radius: 14
                    color: "#4265E8"
                    opacity: sheet.model && sheet.model.sharing ? 0.6 : 1
                    RowLayout {
                        anchors.centerIn: parent
                        KitIcon { name: "open_in_new"; size: 18; color: Theme.white }
                        Text {
                            text: I18n.t("invite_after_payment_share")
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 15
                            font.weight: 600
                        }
                    }
                    KitTapArea {
                        anchors.fill: parent
                        radius: 14
                        enabled: sheet.model !== null && !sheet.model.sharing
                        label: I18n.t("invite_after_payment_share")
                        onClicked: sheet.model.share()
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    SecondaryTextButton {
                        objectName: "invite-friend-details"
                        Layout.fillWidth: true
                        Layout.minimumHeight: 46
                        label: I18n.t("invite_after_payment_details")
                        callback: function() { sheet.finish("details") }
                    }
                    SecondaryTextButton {
                        objectName: "invite-friend-not-now"
                        Layout.fillWidth: true
                        Layout.minimumHeight: 46
                        label: I18n.t("invite_after_payment_not_now")
                        callback: function() { sheet.finish("notNow") }
                    }
                }
            }
        }
    }
}
