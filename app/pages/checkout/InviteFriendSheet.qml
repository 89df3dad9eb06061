import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The invitation after a payment: the friend's link with copy and share,
// the programme's details, and "not now". It closes with {exit, acted}, or
// with nothing when tapped outside.
Item {
    id: sheet
    objectName: "inviteFriendSheet"
    property string link: ""
    property string ratePercent: ""
    property string tier: "personal"
    property bool acted: false

    // Once its properties are set: the roads read what the sheet shows.
    Component.onCompleted: Qt.callLater(function() {
        console.log("[INVITE] sheet shown tier=" + sheet.tier + " link=" + sheet.link)
    })

    function finish(exit) {
        const result = exit === undefined ? { "acted": sheet.acted } : { "exit": exit, "acted": sheet.acted }
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    TextEdit { id: clip; visible: false }
    function copyLink() {
        clip.text = sheet.link
        clip.selectAll()
        clip.copy()
        sheet.acted = true
    }

    Rectangle {
        anchors.fill: parent
        color: "#99000000"
        MouseArea { anchors.fill: parent; onClicked: sheet.finish(undefined) }
    }
    Rectangle {
        objectName: "inviteFriendCard"
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(520, parent.width)
        height: column.implicitHeight + 40
        radius: 22
        color: Theme.dialogBackground
        border.width: 1
        border.color: Theme.outline
        MouseArea { anchors.fill: parent }
        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 20
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("invite_friend_title")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 20
                    font.bold: true
                }
                PrimaryIconButton {
                    objectName: "invite-friend-close"
                    icon: "close"
                    tooltip: I18n.t("close")
                    callback: function() { sheet.finish("closeButton") }
                }
            }
            Text {
                Layout.fillWidth: true
                text: I18n.t("invite_friend_body", { "percent": sheet.ratePercent })
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 15
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: linkText.implicitHeight + 24
                radius: 12
                color: "#10ffffff"
                border.color: Theme.outline
                Text {
                    id: linkText
                    objectName: "invite-friend-link"
                    anchors.fill: parent
                    anchors.margins: 12
                    text: sheet.link
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
            }
            PrimaryTextButton {
                objectName: "invite-friend-copy"
                Layout.fillWidth: true
                label: I18n.t("invite_friend_copy")
                callback: function() { sheet.copyLink() }
            }
            SecondaryTextButton {
                objectName: "invite-friend-details"
                Layout.fillWidth: true
                label: I18n.t("invite_friend_details")
                callback: function() { sheet.finish("details") }
            }
            SecondaryTextButton {
                objectName: "invite-friend-not-now"
                Layout.fillWidth: true
                label: I18n.t("invite_friend_not_now")
                callback: function() { sheet.finish("notNow") }
            }
        }
    }
}
