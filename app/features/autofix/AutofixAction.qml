import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// One of the wizard's actions: the primary button, a quiet text button with
// an icon, or the restoring line of the hand-over to the connection check.
Item {
    id: root
    property var action: ({})
    property var model: null
    implicitWidth: action.type === "primary" ? 420 : row.implicitWidth
    implicitHeight: action.type === "primary" ? 52 : 40

    // Only the shown form carries the action's name.
    PrimaryTextButton {
        objectName: root.action.type === "primary" ? (root.action.key || "") : ""
        visible: root.action.type === "primary"
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(420, root.width)
        height: 52
        fontSize: 15
        label: root.action.label || ""
        callback: function() { root.model.act(root.action.action, root.action.index || 0) }
    }
    TvFocusRing {
        visible: root.action.type === "quiet"
        anchors.horizontalCenter: parent.horizontalCenter
        width: quietRow.implicitWidth + 24
        height: 40
        radius: 18
        KitButton {
            objectName: root.action.type === "quiet" ? (root.action.key || "") : ""
            anchors.fill: parent
            Accessible.name: root.action.label || ""
            callback: function() { root.model.act(root.action.action, root.action.index || 0) }
            background: Item {}
            contentItem: RowLayout {
                id: quietRow
                spacing: 6
                KitIcon { name: root.action.icon || ""; size: 17; color: "#8fa6d1" }
                Text {
                    text: root.action.label || ""
                    textFormat: Text.PlainText
                    color: "#d7e2f5"
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                }
            }
        }
    }
    RowLayout {
        id: row
        objectName: root.action.type === "restoring" ? (root.action.key || "") : ""
        visible: root.action.type === "restoring"
        anchors.centerIn: parent
        spacing: 8
        KitBusyIndicator { implicitWidth: 18; implicitHeight: 18; running: row.visible }
        Text {
            text: root.action.label || ""
            textFormat: Text.PlainText
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
    }
}
