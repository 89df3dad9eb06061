import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A plain page: a title, one line of detail and a way back.
Rectangle {
    id: page
    color: "#0b1730"

    property string title
    property string detail

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 24
        spacing: 16

        PrimaryIconButton {
            objectName: "pageBack"
            icon: "back"
            tooltip: I18n.strings["back"] || ""
            callback: function() { navigator.pop() }
        }
        Text {
            objectName: "pageTitle"
            Layout.fillWidth: true
            text: page.title
            textFormat: Text.PlainText
            font.family: Theme.fontFamily
            wrapMode: Text.Wrap
            color: "#ffffff"
            font.pixelSize: 22
            font.bold: true
        }
        Text {
            objectName: "pageDetail"
            Layout.fillWidth: true
            visible: page.detail.length > 0
            text: page.detail
            textFormat: Text.PlainText
            font.family: Theme.fontFamily
            wrapMode: Text.WrapAnywhere
            color: "#c8d3e6"
            font.pixelSize: 14
        }
    }
}
