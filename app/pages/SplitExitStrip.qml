import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The compact line of down split exits under another card.
Rectangle {
    id: strip
    objectName: "split-exit-strip"
    property var downExits: []
    property var open: null
    property var dismiss: null

    implicitWidth: 420
    implicitHeight: row.implicitHeight + 12
    radius: 10
    color: Qt.alpha("#ffb86b", 0.10)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 4
        spacing: 8
        Text {
            Layout.fillWidth: true
            text: I18n.t("split_exit_unavailable")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 13
            TapHandler { onTapped: if (strip.open) strip.open() }
        }
        CardCloseButton {
            key: "split-exit-strip-dismiss"
            size: 28
            callback: strip.dismiss
        }
    }
}
