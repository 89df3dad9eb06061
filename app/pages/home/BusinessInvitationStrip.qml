import QtQuick
import Tolvan.Widgets
import Tolvan.Pages

// The account's first pending company invitation; a tap opens the accounts page.
Rectangle {
    id: strip
    objectName: "businessInvitationStrip"
    readonly property bool hasInvitation: notices.hasInvitation
    BusinessNoticesState { id: notices }
    visible: hasInvitation
    implicitHeight: visible ? Math.max(48, label.implicitHeight + 24) : 0
    radius: 14
    color: "#1d2f57"
    border.color: "#4265e8"
    KitIcon {
        id: icon
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        name: "business"
        size: 20
    }
    Text {
        id: label
        anchors.left: icon.right
        anchors.right: chevron.left
        anchors.leftMargin: 10
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: notices.invitationText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    KitIcon {
        id: chevron
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        name: "chevron"
        size: 18
    }
    TapHandler { onTapped: notices.openInvitation() }
}
