import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The frame of the split-exit and missing-exit cards: a round amber icon, a
// title of at most 2 lines, a body of at most 3, a filled pill button and a
// close button.
Rectangle {
    id: card
    property string title
    property string body
    property string buttonLabel
    property string buttonKey
    property real buttonWidth: 180
    property string icon: "↪"
    property var open: null
    property var dismiss: null
    readonly property color amber: "#ffb86b"

    implicitWidth: 420
    implicitHeight: content.implicitHeight + 24
    radius: 14
    color: Qt.alpha(amber, 0.10)
    border.width: 1
    border.color: Qt.alpha(amber, 0.45)

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        Rectangle {
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 20
            color: Qt.alpha(card.amber, 0.18)
            Text {
                anchors.centerIn: parent
                text: card.icon
                color: card.amber
                font.pixelSize: 22
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Text {
                objectName: card.objectName + "-title"
                Layout.fillWidth: true
                text: card.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.bold: true
            }
            Text {
                objectName: card.objectName + "-body"
                Layout.fillWidth: true
                visible: card.body.length > 0
                text: card.body
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                color: "#dce6fa"
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            PrimaryTextButton {
                objectName: card.buttonKey
                Layout.preferredWidth: card.buttonWidth
                implicitHeight: 44
                label: card.buttonLabel
                callback: card.open
            }
        }
        CardCloseButton {
            key: "split-exit-dismiss"
            size: 32
            Layout.alignment: Qt.AlignTop
            callback: card.dismiss
        }
    }
}
