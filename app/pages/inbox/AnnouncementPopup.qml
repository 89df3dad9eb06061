import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A due announcement as a dialog: its kind's icon and a close cross, the
// title, the body, the main button and, when the announcement asks, the
// personal plan's button. It closes with "close", "main" or "alt", or
// nothing when tapped outside.
Item {
    id: popup
    objectName: "announcementPopup"
    property string title: ""
    property string body: ""
    property string icon: "campaign"
    property string mainLabel: ""
    property bool altVisible: false
    property string altLabel: ""

    function finish(result) {
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    Rectangle {
        anchors.fill: parent
        color: "#99000000"
        MouseArea { anchors.fill: parent; onClicked: popup.finish(undefined) }
    }
    Rectangle {
        id: card
        objectName: "announcementPopupCard"
        anchors.centerIn: parent
        width: Math.min(520, parent.width - 48)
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
                Rectangle {
                    width: 38; height: 38; radius: 10
                    color: "#1affffff"
                    KitIcon { anchors.centerIn: parent; name: popup.icon; size: 20 }
                }
                Item { Layout.fillWidth: true }
                PrimaryIconButton {
                    objectName: "announcementPopupClose"
                    icon: "close"
                    tooltip: I18n.t("close")
                    callback: function() { popup.finish("close") }
                }
            }
            Text {
                objectName: "announcementPopupTitle"
                Layout.fillWidth: true
                text: popup.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
            }
            Text {
                objectName: "announcementPopupBody"
                Layout.fillWidth: true
                text: popup.body
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 8
                elide: Text.ElideRight
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
            PrimaryTextButton {
                objectName: "announcementPopupMain"
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                label: popup.mainLabel
                callback: function() { popup.finish("main") }
            }
            Rectangle {
                visible: popup.altVisible
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                Layout.topMargin: 10 - column.spacing
                radius: 24
                color: "transparent"
                border.width: 1
                border.color: Theme.outline
                SecondaryTextButton {
                    objectName: "announcement-alt-personal"
                    anchors.fill: parent
                    label: popup.altLabel
                    callback: function() { popup.finish("alt") }
                }
            }
        }
    }
}
