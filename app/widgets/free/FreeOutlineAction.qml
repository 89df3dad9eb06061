import QtQuick
import Tolvan.Widgets

// An outlined action of the free tier's cards; disabled without a callback.
TvFocusRing {
    id: root
    property string label
    property var callback: null
    property color foreground: "#91ACD6"
    property bool filled: false
    implicitWidth: text.implicitWidth + 32
    implicitHeight: 44
    radius: 12
    enabled: !!callback
    opacity: enabled ? 1 : 0.45
    Rectangle {
        anchors.fill: parent
        radius: 12
        color: root.filled ? "#6A5AE0" : "transparent"
        border.color: root.filled ? "#6A5AE0" : Qt.rgba(root.foreground.r, root.foreground.g, root.foreground.b, 0.5)
    }
    Text {
        id: text
        anchors.centerIn: parent
        text: root.label
        textFormat: Text.PlainText
        color: root.filled ? "#FFFFFF" : root.foreground
        font.family: Theme.fontFamily
        font.pixelSize: 14
        font.bold: root.filled
    }
    KitTapArea {
        anchors.fill: parent
        radius: 12
        label: root.label
        enabled: root.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: root.callback()
    }
}
