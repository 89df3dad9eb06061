import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The frame of the split-exit cards: an amber title, an optional body, an
// action button and a close button; compact drops the body.
Rectangle {
    id: card
    property string title
    property string body
    property string buttonLabel
    property bool compact: false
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
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Text {
                Layout.fillWidth: true
                text: card.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.bold: true
            }
            Text {
                Layout.fillWidth: true
                visible: !card.compact && card.body.length > 0
                text: card.body
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 4
                elide: Text.ElideRight
                color: "#dce6fa"
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            SecondaryTextButton {
                objectName: card.objectName + "-open"
                visible: card.buttonLabel.length > 0
                label: card.buttonLabel
                implicitHeight: 36
                callback: card.open
            }
        }
        CardCloseButton {
            key: card.objectName + "-dismiss"
            Layout.alignment: Qt.AlignTop
            callback: card.dismiss
        }
    }
}
