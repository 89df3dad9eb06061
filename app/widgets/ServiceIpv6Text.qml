import QtQuick
import Tolvan.Widgets

// A service's IPv6 address line; nothing at all for an empty address.
Item {
    id: root
    property string text: ""
    property real horizontalInset: 0
    property real size: 14
    readonly property string trimmed: (text || "").trim()

    implicitWidth: trimmed.length > 0 ? line.implicitWidth + 2 * horizontalInset : 0
    implicitHeight: trimmed.length > 0 ? line.implicitHeight + 2 : 0
    visible: trimmed.length > 0

    BodySimpleText {
        id: line
        anchors.fill: parent
        anchors.leftMargin: root.horizontalInset
        anchors.rightMargin: root.horizontalInset
        anchors.topMargin: 2
        body: root.trimmed
        color: Theme.mutedBlue
        fontSize: root.size
    }
}
