import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The bottom sheet of a web checkout whose payment method cannot take the
// payment now: pay once with that method, pay with another, or retry. Its
// state (a GatewayUnavailableSheetState) holds the texts and the choice; a
// tap outside, Escape or the close button give no choice.
Popup {
    id: sheet
    property GatewayUnavailableSheetState dialogState
    // The system's bottom inset.
    readonly property real systemBottomInset: surface.SafeArea.bottom

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: parent ? Math.min(parent.width, 560) : 320
    height: parent ? Math.min(implicitHeight, parent.height * 2 / 3) : implicitHeight
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 0
    background: Item {}
    Overlay.modal: Rectangle { color: "#8a000000" }
    onClosed: if (dialogState && !dialogState.finished) dialogState.dismiss()

    Connections {
        target: sheet.dialogState
        function onClosed() { sheet.close() }
    }

    contentItem: Rectangle {
        id: surface
        objectName: "gateway-unavailable"
        implicitHeight: column.implicitHeight + 20 + sheet.systemBottomInset + 12
        color: Theme.dialogBackground
        radius: 20
        // Only the top corners are round.
        Rectangle {
            id: squareBottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.radius
            color: parent.color
        }

        Flickable {
            anchors.fill: parent
            anchors.topMargin: 10
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            anchors.bottomMargin: sheet.systemBottomInset + 12
            contentHeight: column.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            ColumnLayout {
                id: column
                width: parent.width
                spacing: 8
                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.bottomMargin: 6
                    implicitWidth: 44
                    implicitHeight: 4
                    radius: 2
                    color: Theme.outline
                }
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        objectName: "gateway-sheet-title"
                        Layout.fillWidth: true
                        text: sheet.dialogState ? sheet.dialogState.title : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 18
                        font.weight: 700
                    }
                    CardCloseButton {
                        Layout.alignment: Qt.AlignTop | Qt.AlignRight
                        key: "gateway-sheet-close"
                        callback: function() { sheet.dialogState.dismiss() }
                    }
                }
                Text {
                    objectName: "gateway-sheet-body"
                    Layout.fillWidth: true
                    Layout.bottomMargin: 8
                    text: sheet.dialogState ? sheet.dialogState.body : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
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
                        callback: function() { sheet.dialogState.pick(modelData.key) }
                    }
                }
                SecondaryTextButton {
                    objectName: "gateway-retry"
                    Layout.alignment: Qt.AlignHCenter
                    label: sheet.dialogState ? sheet.dialogState.retryText : ""
                    callback: function() { sheet.dialogState.pick("gateway-retry") }
                }
            }
        }
    }
}
