import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// A short message at the bottom of the window, gone after 4 s; with an
// action it stays until the action is used or the bar is closed.
Popup {
    id: snack
    property string message
    property string actionLabel
    property string actionKey
    // The height at the window's foot to stand above.
    property real keepClear: 0
    signal actionUsed()
    signal closedByUser()

    function show(text, label, key, durationMs) {
        snack.message = text
        snack.actionLabel = label || ""
        snack.actionKey = key || ""
        hideTimer.interval = durationMs || 4000
        snack.open()
        if (snack.actionLabel === "") hideTimer.restart(); else hideTimer.stop()
    }

    parent: Overlay.overlay
    modal: false
    closePolicy: Popup.NoAutoClose
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - Math.max(24, keepClear + 12) : 0
    width: parent ? Math.min(parent.width - 32, 480) : 320
    padding: 14
    background: Rectangle {
        radius: 10
        color: "#2a3246"
    }
    contentItem: RowLayout {
        spacing: 8
        Text {
            objectName: "snackBarText"
            Layout.fillWidth: true
            text: snack.message
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        SecondaryTextButton {
            objectName: snack.actionKey
            visible: snack.actionLabel !== ""
            label: snack.actionLabel
            callback: function() {
                snack.close()
                snack.actionUsed()
            }
        }
        PrimaryIconButton {
            objectName: "snack-bar-close"
            visible: snack.actionLabel !== ""
            icon: "close"
            tooltip: I18n.t("close")
            callback: function() {
                snack.close()
                snack.closedByUser()
            }
        }
    }
    Timer {
        id: hideTimer
        objectName: "snackBarTimer"
        interval: 4000
        onTriggered: snack.close()
    }
}
