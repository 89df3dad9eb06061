import QtQuick
import Tolvan.Widgets

// A pending company invitation: one line that opens the invitation.
Rectangle {
    id: strip
    objectName: "businessInvitationStrip"
    property var open: null
    implicitHeight: 48
    radius: 14
    color: "#1d2f57"
    border.color: "#4265e8"
    Text {
        anchors.left: parent.left
        anchors.right: chevron.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        elide: Text.ElideRight
        text: I18n.t("business_invitation_pending")
        textFormat: Text.PlainText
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
    TapHandler { onTapped: if (typeof strip.open === "function") strip.open() }
}
