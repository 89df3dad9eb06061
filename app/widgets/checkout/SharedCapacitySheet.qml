import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The bottom sheet of a shared order refused for lack of seats. Its state
// (a SharedCapacitySheetState) decides the phase, texts and buttons; a
// waiting sheet closes neither on a tap outside nor on Escape.
DialogFrame {
    id: sheet
    property SharedCapacitySheetState dialogState

    width: parent ? Math.min(parent.width, 560) : 320
    // Bound to the window, so that the sheet follows its bottom edge as it shrinks.
    height: parent ? Math.min(implicitHeight, parent.height - 24) : implicitHeight
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    closePolicy: dialogState && !dialogState.dismissible
                 ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: if (dialogState && !dialogState.finished) dialogState.dismiss()

    Connections {
        target: sheet.dialogState
        function onClosed() { sheet.close() }
    }

    contentItem: ColumnLayout {
        objectName: sheet.dialogState ? "shared-capacity-" + sheet.dialogState.phase : "shared-capacity"
        spacing: 14
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 44
            height: 5
            radius: 2.5
            color: "#789bdd"
        }
        Item {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 40
            implicitHeight: 40
            KitBusyIndicator {
                anchors.fill: parent
                visible: sheet.dialogState && sheet.dialogState.phase === "preparing"
                running: visible
            }
            Rectangle {
                anchors.fill: parent
                radius: 20
                visible: sheet.dialogState && sheet.dialogState.phase !== "preparing"
                color: "transparent"
                border.width: 2
                border.color: sheet.dialogState && sheet.dialogState.phase === "ready"
                              ? "#4caf50" : Theme.accentLight
                Text {
                    anchors.centerIn: parent
                    text: sheet.dialogState && sheet.dialogState.phase === "ready" ? "\u2713" : "\u25A3"
                    color: parent.border.color
                    font.pixelSize: 20
                }
            }
        }
        Text {
            objectName: "shared-capacity-title"
            Layout.fillWidth: true
            text: sheet.dialogState ? sheet.dialogState.title : ""
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.weight: 700
        }
        Text {
            objectName: "shared-capacity-body"
            Layout.fillWidth: true
            visible: text.length > 0
            text: sheet.dialogState ? sheet.dialogState.body : ""
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        Repeater {
            model: sheet.dialogState ? sheet.dialogState.buttons : []
            CheckoutButton {
                required property var modelData
                objectName: modelData.key
                Layout.fillWidth: true
                label: modelData.text
                filled: modelData.filled
                callback: function() { sheet.dialogState.press(modelData.action) }
            }
        }
    }
}
