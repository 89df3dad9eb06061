import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The share speed-limit page's one-line hint. Given an action it becomes a
// link that runs it, by tap or by a remote's focus; without one it is plain
// muted text.
Item {
    id: root
    property var action: null
    readonly property bool actionable: typeof action === "function"
    readonly property string text: I18n.strings["speed_limit_recreate_hint"] || ""
    readonly property color amber: "#f5b342"

    implicitWidth: actionable ? link.implicitWidth : plain.implicitWidth
    implicitHeight: actionable ? link.implicitHeight : plain.implicitHeight

    Text {
        id: plain
        objectName: "speed-limit-recreate-text"
        visible: !root.actionable
        width: root.width
        text: root.text
        textFormat: Text.PlainText
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }

    TvFocusRing {
        id: link
        objectName: "speed-limit-recreate-link"
        visible: root.actionable
        width: root.width
        implicitWidth: row.implicitWidth + 8
        implicitHeight: row.implicitHeight + 8
        radius: 8
        TvFocusable {
            objectName: "speed-limit-recreate-focus"
            anchors.fill: parent
            label: root.text
            callback: root.actionable ? function() { root.action() } : null
            RowLayout {
                id: row
                x: 4
                y: 4
                width: link.width - 8
                spacing: 6
                KitIcon {
                    name: "refresh"
                    size: 14
                    color: root.amber
                }
                Text {
                    Layout.fillWidth: true
                    text: root.text
                    textFormat: Text.PlainText
                    color: root.amber
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    font.bold: true
                    font.underline: true
                    wrapMode: Text.Wrap
                }
            }
        }
    }
}
