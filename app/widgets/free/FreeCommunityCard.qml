import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The free users' community invitation, closed per service.
Rectangle {
    id: card
    property string serviceId: ""
    property var dismiss: null
    objectName: "free-community-" + serviceId
    implicitHeight: column.implicitHeight + 28
    radius: 16
    color: Theme.navy
    border.color: "#78d6a2"

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: close.left
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        spacing: 4
        Text {
            Layout.fillWidth: true
            text: I18n.t("free_community_title")
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 15
            font.bold: true
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            text: I18n.t("free_community_body")
            textFormat: Text.PlainText
            color: "#c8d3e6"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }
    CardCloseButton {
        id: close
        key: "free-community-dismiss"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 8
        callback: card.dismiss
    }
}
