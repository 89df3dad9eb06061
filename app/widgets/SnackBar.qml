import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// A short message at the bottom of the window, gone after 4 s.
Popup {
    id: snack
    property string message

    function show(text) {
        snack.message = text
        snack.open()
        hideTimer.restart()
    }

    parent: Overlay.overlay
    modal: false
    closePolicy: Popup.NoAutoClose
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - 24 : 0
    width: parent ? Math.min(parent.width - 32, 480) : 320
    padding: 14
    background: Rectangle {
        radius: 10
        color: "#2a3246"
    }
    contentItem: Text {
        objectName: "snackBarText"
        text: snack.message
        textFormat: Text.PlainText
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
        wrapMode: Text.Wrap
    }
    Timer {
        id: hideTimer
        interval: 4000
        onTriggered: snack.close()
    }
}
