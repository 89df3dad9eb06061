import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The past-due payment sheet: a modal sheet at the window's bottom edge for
// one service whose charge failed. `finished` carries {choice, via}: binding
// the payment method again, paying once, or later from its button or the
// close button; undefined when it was swiped or tapped away.
Popup {
    id: sheet
    objectName: "pastdue-sheet"

    required property string placeTitle
    required property string placePrimary
    required property string flagCode
    required property string detailLine
    required property string leadText
    required property string untilText
    required property string untilHint
    required property string othersText
    required property bool canPayOnce
    property bool canRebind: false
    property string rebindNote: ""
    property var result: undefined
    signal finished(var result)

    function choose(choice, via) {
        sheet.result = { "choice": choice, "via": via }
        sheet.close()
    }

    parent: Overlay.overlay
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(520, parent ? parent.width : 520)
    height: Math.min(implicitHeight, parent ? parent.height - 24 : implicitHeight)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 20
    topPadding: 10
    Overlay.modal: Rectangle { color: "#99000000" }
    onClosed: finished(result)

    background: Rectangle {
        radius: 22
        color: Theme.dialogBackground
        border.width: 1
        border.color: Theme.outline
    }

    contentItem: Flickable {
        objectName: "pastdue-scroll"
        implicitHeight: column.implicitHeight
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column
            width: parent.width
            spacing: 12

            // The drag handle: pulling it down puts the sheet away.
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 40
                Layout.preferredHeight: 4
                radius: 2
                color: "#40ffffff"
                DragHandler {
                    target: null
                    yAxis.enabled: true
                    xAxis.enabled: false
                    onActiveChanged: if (!active && translation.y > 40) sheet.close()
                }
            }
            CardCloseButton {
                Layout.alignment: Qt.AlignRight
                key: "pastdue-close"
                callback: function() { sheet.choose("later", "close") }
            }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 56
                Layout.preferredHeight: 56
                radius: 28
                color: "#33f2a33a"
                KitIcon {
                    anchors.centerIn: parent
                    name: "card_off"
                    size: 28
                    color: "#f2a33a"
                }
            }
            Text {
                Layout.fillWidth: true
                text: I18n.strings["pastdue_title"] || ""
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.weight: 600
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
            Text {
                Layout.fillWidth: true
                text: sheet.leadText
                textFormat: Text.PlainText
                color: "#c8d3e6"
                font.family: Theme.fontFamily
                font.pixelSize: 14
                lineHeight: 1.3
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
            // The service card.
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: card.implicitHeight + 24
                radius: 16
                color: "#0dffffff"
                border.width: 1
                border.color: Theme.outline
                ColumnLayout {
                    id: card
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        ServicePlaceFlag {
                            flagCode: sheet.flagCode
                            title: sheet.placePrimary
                            size: 26
                        }
                        Text {
                            objectName: "pastdue-place"
                            Layout.fillWidth: true
                            text: sheet.placeTitle
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 16
                            font.weight: 600
                        }
                    }
                    Text {
                        Layout.fillWidth: true
                        visible: sheet.detailLine.length > 0
                        text: sheet.detailLine
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.preferredHeight: until.implicitHeight + 16
                        radius: 12
                        color: "#1af2a33a"
                        RowLayout {
                            id: until
                            anchors.fill: parent
                            anchors.margins: 8
                            spacing: 8
                            KitIcon {
                                Layout.alignment: Qt.AlignTop
                                name: "clock"
                                size: 18
                                color: "#f2a33a"
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Text {
                                    objectName: "pastdue-until"
                                    Layout.fillWidth: true
                                    text: sheet.untilText
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    color: Theme.white
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 14
                                    font.weight: 600
                                }
                                Text {
                                    Layout.fillWidth: true
                                    text: sheet.untilHint
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    color: "#c8d3e6"
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 12
                                }
                            }
                        }
                    }
                }
            }
            Text {
                objectName: "pastdue-others"
                Layout.fillWidth: true
                visible: sheet.othersText.length > 0
                text: sheet.othersText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            PrimaryTextButton {
                objectName: "pastdue-rebind"
                Layout.fillWidth: true
                visible: sheet.canRebind
                label: I18n.strings["pastdue_rebind"] || ""
                callback: function() { sheet.choose("rebind", "button") }
            }
            Text {
                objectName: "pastdue-rebind-note"
                Layout.fillWidth: true
                visible: sheet.canRebind
                text: sheet.rebindNote
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            // The main button, or an outlined one below the rebinding.
            PrimaryTextButton {
                objectName: "pastdue-pay-once"
                Layout.fillWidth: true
                visible: sheet.canPayOnce && !sheet.canRebind
                label: I18n.strings["pastdue_pay_once"] || ""
                callback: function() { sheet.choose("payOnce", "button") }
            }
            SecondaryTextButton {
                objectName: "pastdue-pay-once-secondary"
                Layout.alignment: Qt.AlignHCenter
                visible: sheet.canPayOnce && sheet.canRebind
                label: I18n.strings["pastdue_pay_once"] || ""
                callback: function() { sheet.choose("payOnce", "button") }
            }
            Text {
                objectName: "pastdue-pay-once-note"
                Layout.fillWidth: true
                visible: sheet.canPayOnce
                text: I18n.strings["pastdue_pay_once_note"] || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            SecondaryTextButton {
                objectName: "pastdue-later"
                Layout.alignment: Qt.AlignHCenter
                label: I18n.strings["pastdue_later"] || ""
                callback: function() { sheet.choose("later", "button") }
            }
        }
    }
}
