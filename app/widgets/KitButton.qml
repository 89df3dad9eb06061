import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The pressable control inside every button of the kit: disabled without a
// callback; Enter, Numpad Enter and Select press it like Space does.
Button {
    id: control
    property var callback: null
    // Runs before the callback (the primary buttons' diagnostics).
    property var beforeCallback: null

    enabled: typeof callback === "function"
    // Keyboard and remote focus only: a click does not leave a focus ring behind.
    focusPolicy: Qt.TabFocus
    padding: 0
    flat: true
    // Its text is what a screen reader announces, however a page draws the label.
    Accessible.name: text

    onClicked: {
        if (typeof beforeCallback === "function") beforeCallback()
        if (typeof callback === "function") callback()
    }
    // Its own ring, unless a TvFocusRing round it draws one.
    readonly property bool ringedByWrapper: !!(parent && parent.parent && ("focusInside" in parent.parent))
    TvFocusDecoration {
        anchors.fill: parent
        z: 1
        radius: control.background && control.background.radius !== undefined ? control.background.radius : 0
        visible: control.visualFocus && !control.ringedByWrapper
    }
    Keys.onPressed: (event) => {
        const plain = (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier
        if (plain && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                      || event.key === Qt.Key_Select)) {
            event.accepted = true
            control.clicked()
        }
    }
}
