import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The sheet that picks one extra slot's location, 85 % of the window high:
// its heading, a close button and the change-location page's picker. A tap
// outside, Escape or the close button give no location.
Popup {
    id: sheet
    property var dialogState

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: parent ? Math.min(parent.width, 560) : 320
    height: parent ? parent.height * 0.85 : 480
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 0
    background: Item {}
    Overlay.modal: Rectangle { color: "#8a000000" }
    onOpened: console.log("[SLOT PICKER] shown " + (dialogState ? dialogState.title : ""))
    onClosed: if (dialogState && !dialogState.finished) dialogState.dismiss()

    Connections {
        target: sheet.dialogState
        function onClosed() { sheet.close() }
    }

    contentItem: Rectangle {
        objectName: "one-time-slot-picker"
        color: Theme.dialogBackground
        radius: 20
        // Only the top corners are round.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.radius
            color: parent.color
        }
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 16
            anchors.topMargin: 12
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                Text {
                    objectName: "one-time-slot-picker-title"
                    Layout.fillWidth: true
                    text: sheet.dialogState ? sheet.dialogState.title : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 18
                    font.weight: 700
                }
                CardCloseButton {
                    key: "one-time-slot-picker-close"
                    callback: function() { sheet.dialogState.dismiss() }
                }
            }
            LocationPicker {
                Layout.fillWidth: true
                Layout.fillHeight: true
                pickerState: sheet.dialogState.picker
            }
        }
    }
}
