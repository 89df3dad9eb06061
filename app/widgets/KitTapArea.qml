import QtQuick
import Tolvan.Widgets

// A tappable area that the keyboard reaches too: a Tab stop wearing the
// kit's focus ring, pressed by Enter, Numpad Enter, Space or Select, and
// announced as a button named `label`. Clicks leave no focus behind.
MouseArea {
    id: area
    property string label: ""
    property real radius: 8

    activeFocusOnTab: enabled
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.focusable: true
    Accessible.onPressAction: area.clicked(null)
    Keys.onPressed: (event) => {
        const plain = (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier
        const key = event.key
        if (plain && (key === Qt.Key_Return || key === Qt.Key_Enter || key === Qt.Key_Space
                      || key === Qt.Key_Select)) {
            event.accepted = true
            area.clicked(null)
        }
    }
    TvFocusDecoration {
        objectName: "tapAreaDecoration"
        anchors.fill: parent
        z: 1
        radius: area.radius
        visible: area.activeFocus
    }
}
