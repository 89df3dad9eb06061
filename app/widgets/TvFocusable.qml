import QtQuick
import Tolvan.Widgets
import QtQuick.Controls

// Makes any area focusable and activatable (Enter, Numpad Enter, Space,
// Select, key repeats included). Without a callback it is a disabled button
// that takes no focus. A button rather than a plain control: Qt 6.4 gives a
// control the role of its type once a screen reader turns accessibility on,
// whatever Accessible.role said.
AbstractButton {
    id: root
    property var callback: null
    property real radius: 0
    property bool autofocus: false
    property string label: ""
    default property alias content: holder.data

    readonly property bool highlighted: activeFocus && (TvDevice.alwaysKeyboardHighlight || visualFocus)

    function activate() {
        if (typeof root.callback === "function") root.callback()
    }

    enabled: typeof callback === "function"
    // Keyboard and remote focus only, as the kit's buttons.
    focusPolicy: enabled ? Qt.TabFocus : Qt.NoFocus
    padding: 0
    implicitWidth: holder.children.length > 0 ? holder.children[0].implicitWidth : 0
    implicitHeight: holder.children.length > 0 ? holder.children[0].implicitHeight : 0

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.ignored: label.length === 0
    Accessible.onPressAction: root.activate()

    Keys.onPressed: (event) => {
        const plain = (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier
        const key = event.key
        if (plain && (key === Qt.Key_Return || key === Qt.Key_Enter || key === Qt.Key_Space
                      || key === Qt.Key_Select)) {
            event.accepted = true
            root.activate()
        }
    }

    contentItem: Item {
        id: holder
    }
    onClicked: root.activate()
    TvFocusDecoration {
        objectName: "tvFocusableDecoration"
        anchors.fill: parent
        z: 1
        radius: root.radius
        visible: root.highlighted && root.enabled
    }

    Component.onCompleted: {
        if (enabled && autofocus && TvDevice.tv) forceActiveFocus(Qt.OtherFocusReason)
    }
}
