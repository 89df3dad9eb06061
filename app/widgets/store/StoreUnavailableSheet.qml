import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The bottom sheet shown when the store cannot sell: pay on the web site, or
// (with a pay-here callback) pay inside the app. Its state holds the texts
// and does the work; a tap outside, Escape or the close button just close.
Popup {
    id: sheet
    property StoreUnavailableSheetState dialogState

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: parent ? Math.min(parent.width, 560) : 320
    height: parent ? Math.min(implicitHeight, parent.height * 0.92) : implicitHeight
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
        objectName: "store-unavailable-sheet"
        implicitHeight: column.implicitHeight + 32
        color: Theme.dialogBackground
        radius: 20
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.radius
            color: parent.color
        }

        Flickable {
            anchors.fill: parent
            anchors.margins: 20
            anchors.topMargin: 10
            contentHeight: column.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            ColumnLayout {
                id: column
                width: parent.width
                spacing: 10
                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 44
                    implicitHeight: 4
                    radius: 2
                    color: Theme.outline
                }
                KitIcon {
                    objectName: "store-unavailable-icon"
                    Layout.alignment: Qt.AlignHCenter
                    name: sheet.dialogState && sheet.dialogState.payHereMode ? "credit_card" : "storefront"
                    size: 40
                    color: Theme.accentLight
                }
                Text {
                    objectName: "store-unavailable-title"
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
                    objectName: "store-unavailable-body"
                    Layout.fillWidth: true
                    text: sheet.dialogState ? sheet.dialogState.body : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                Repeater {
                    model: sheet.dialogState ? sheet.dialogState.steps : []
                    RowLayout {
                        required property int index
                        required property string modelData
                        objectName: "store-unavailable-step-" + (index + 1)
                        Layout.fillWidth: true
                        spacing: 10
                        Rectangle {
                            implicitWidth: 24
                            implicitHeight: 24
                            radius: 12
                            color: Theme.accentBlue
                            Text {
                                anchors.centerIn: parent
                                text: index + 1
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 13
                                font.weight: 700
                            }
                        }
                        Text {
                            Layout.fillWidth: true
                            text: modelData
                            textFormat: Text.PlainText
                            wrapMode: Text.WordWrap
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                        }
                    }
                }
                Text {
                    objectName: "store-unavailable-caption"
                    Layout.fillWidth: true
                    text: sheet.dialogState ? sheet.dialogState.caption : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: sheet.dialogState ? sheet.dialogState.chips : []
                        Rectangle {
                            id: chip
                            required property var modelData
                            objectName: modelData.key
                            implicitWidth: chipText.implicitWidth + 24
                            implicitHeight: 32
                            radius: 16
                            color: chipArea.pressed ? "#1affffff" : "transparent"
                            border.width: 1
                            border.color: modelData.tappable ? Theme.accentLight : Theme.outline
                            Behavior on color { ColorAnimation { duration: 200 } }
                            Text {
                                id: chipText
                                anchors.centerIn: parent
                                text: chip.modelData.label
                                textFormat: Text.PlainText
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 13
                            }
                            KitTapArea {
                                id: chipArea
                                anchors.fill: parent
                                radius: 16
                                enabled: chip.modelData.tappable
                                label: chip.modelData.label
                                onClicked: sheet.dialogState.tapChip(chip.modelData.methodId)
                            }
                        }
                    }
                }
                CheckoutButton {
                    objectName: sheet.dialogState ? sheet.dialogState.primaryKey : ""
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    implicitHeight: 46
                    label: sheet.dialogState ? sheet.dialogState.primaryText : ""
                    callback: function() { sheet.dialogState.pressPrimary() }
                }
                SecondaryTextButton {
                    objectName: "store-unavailable-close"
                    Layout.alignment: Qt.AlignHCenter
                    label: sheet.dialogState ? sheet.dialogState.closeText : ""
                    callback: function() { sheet.dialogState.dismiss() }
                }
            }
        }
    }
}
