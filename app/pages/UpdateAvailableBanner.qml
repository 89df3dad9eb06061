import QtQuick
import Tolvan.Widgets

// An update ready to install, above the sheet. After each frame in which
// the card appears or disappears, the layout is told (the ring fits again).
Item {
    id: banner
    objectName: "updateAvailableBanner"
    property string version: ""
    property var layoutChanged: null
    readonly property alias card: card
    readonly property bool cardShown: version.length > 0

    onCardShownChanged: changeTimer.restart()
    // One frame later the card's box is laid out (or gone).
    Timer {
        id: changeTimer
        interval: 0
        onTriggered: if (typeof banner.layoutChanged === "function") banner.layoutChanged()
    }
    Rectangle {
        id: card
        objectName: "updateAvailableCard"
        visible: banner.cardShown
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: visible ? 56 : 0
        radius: 16
        color: "#1b3a2c"
        border.color: "#3ddc84"
        Text {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            text: I18n.t("update_available_title").replace("{version}", banner.version)
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
    }
}
