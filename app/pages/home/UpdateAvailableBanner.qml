import QtQuick
import Tolvan.Widgets

// The updater's card above the sheet. After each frame in which the card
// appears or disappears, the layout is told (the ring fits again).
Item {
    id: banner
    objectName: "updateAvailableBanner"
    property var layoutChanged: null
    readonly property alias card: card
    readonly property bool cardShown: state.cardShown

    UpdateBannerModel {
        id: state
    }
    onCardShownChanged: changeTimer.restart()
    // One frame later the card's box is laid out (or gone).
    Timer {
        id: changeTimer
        interval: 0
        onTriggered: if (typeof banner.layoutChanged === "function") banner.layoutChanged()
    }
    UpdateStatusCard {
        id: card
        objectName: "updateAvailableCard"
        model: state.card
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: visible ? implicitHeight : 0
    }
}
