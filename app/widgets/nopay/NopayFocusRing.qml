import QtQuick
import Tolvan.Widgets

// Makes its child a focusable, activatable control for TV and keyboard use:
// a tap or Enter calls `onTap`; a white ring shows while it has the focus.
FocusScope {
    id: ring
    property var onTap: null
    property real radius: 18
    readonly property bool highlighted: activeFocus
    default property alias content: holder.data

    activeFocusOnTab: true
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Accessible.role: Accessible.Button
    Keys.onReturnPressed: ring.activate()
    Keys.onEnterPressed: ring.activate()
    Keys.onSelectPressed: ring.activate()

    function activate() {
        if (typeof onTap === "function") onTap()
    }

    Item {
        id: holder
        anchors.fill: parent
    }
    MouseArea {
        anchors.fill: parent
        onClicked: {
            ring.forceActiveFocus()
            ring.activate()
        }
    }
    Rectangle {
        objectName: "nopay-focus-ring"
        anchors.fill: parent
        visible: ring.highlighted
        color: "transparent"
        radius: ring.radius
        border.width: 2
        border.color: Theme.white
        z: 1
    }
}
