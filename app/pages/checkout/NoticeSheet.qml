import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A notice's text in a sheet at the window's bottom edge, with its action
// buttons. It closes with the index of the tapped button, or nothing when
// closed or tapped outside.
Item {
    id: sheet
    objectName: "noticeSheet"
    property string title: ""
    property string body: ""
    property string kind: "news"
    property string importance: "normal"
    property string time: ""
    // [{label, key}]
    property var actions: []

    function finish(result) {
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    Rectangle {
        anchors.fill: parent
        color: "#99000000"
        MouseArea { anchors.fill: parent; onClicked: sheet.finish(undefined) }
    }
    Rectangle {
        id: card
        objectName: "noticeSheetCard"
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(520, parent.width)
        height: column.implicitHeight + 40
        radius: 22
        color: Theme.dialogBackground
        border.width: 1
        border.color: Theme.outline
        MouseArea { anchors.fill: parent }
        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 20
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                Text {
                    objectName: "noticeSheetTitle"
                    Layout.fillWidth: true
                    text: sheet.title
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 18
                    font.bold: true
                }
                PrimaryIconButton {
                    objectName: "noticeSheetClose"
                    icon: "close"
                    tooltip: I18n.t("close")
                    callback: function() { sheet.finish(undefined) }
                }
            }
            Text {
                Layout.fillWidth: true
                text: sheet.time
                visible: text.length > 0
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            Text {
                objectName: "noticeSheetBody"
                Layout.fillWidth: true
                text: sheet.body
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 15
            }
            Repeater {
                model: sheet.actions
                delegate: PrimaryTextButton {
                    objectName: modelData.key
                    Layout.fillWidth: true
                    label: modelData.label
                    callback: function() { sheet.finish(index) }
                }
            }
        }
    }
}
