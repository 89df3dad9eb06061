import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A notice's text in a sheet at the window's bottom edge: its kind's icon
// and date, the title, the body and the action buttons (the first filled).
// It closes with the index of the tapped button, or nothing when closed or
// tapped outside.
Item {
    id: sheet
    objectName: "noticeSheet"
    property string title: ""
    property string body: ""
    property string kind: "news"
    property string icon: "campaign"
    property string importance: "normal"
    property string time: ""
    // [{label, key}]
    property var actions: []

    // Once its properties are set: the roads read what the sheet offers.
    Component.onCompleted: Qt.callLater(function() {
        console.log("[NOTICE] sheet shown title=" + sheet.title + " actions="
                    + sheet.actions.map(a => a.label).join("|"))
    })

    function finish(result) {
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    Rectangle {
        anchors.fill: parent
        color: "#99000000"
        MouseArea { anchors.fill: parent; onClicked: sheet.finish(undefined) }
    }
    // Presses on the sheet stay on it.
    MouseArea { x: card.x; y: card.y; width: card.width; height: card.height }
    NotificationSheet {
        id: card
        objectName: "noticeSheetCard"
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(520, parent.width)
        RowLayout {
            width: parent.width
            spacing: 10
            KitIcon {
                objectName: "noticeSheetIcon"
                name: sheet.icon
                size: 22
            }
            Text {
                objectName: "noticeSheetDate"
                Layout.fillWidth: true
                text: sheet.time
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            PrimaryIconButton {
                objectName: "noticeSheetClose"
                icon: "close"
                tooltip: I18n.t("close")
                callback: function() { sheet.finish(undefined) }
            }
        }
        Text {
            objectName: "noticeSheetTitle"
            width: parent.width
            topPadding: 8
            text: sheet.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.bold: true
        }
        Text {
            objectName: "noticeSheetBody"
            width: parent.width
            topPadding: 8
            text: sheet.body
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            lineHeight: 1.5
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 15
        }
        Repeater {
            model: sheet.actions
            delegate: Item {
                required property var modelData
                required property int index
                width: parent ? parent.width : 0
                height: 50 + (index === 0 ? 24 : 10)
                PrimaryTextButton {
                    objectName: modelData.key
                    visible: index === 0
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 50
                    label: modelData.label
                    callback: function() { sheet.finish(index) }
                }
                Rectangle {
                    visible: index > 0
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 50
                    radius: 25
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.outline
                    SecondaryTextButton {
                        objectName: index > 0 ? modelData.key : ""
                        anchors.fill: parent
                        label: modelData.label
                        callback: function() { sheet.finish(index) }
                    }
                }
            }
        }
    }
}
