import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The kit's on/off switch: a navy track that turns accent blue when on, with
// a white knob; the Qt style's own track never shows.
Switch {
    id: control
    padding: 0
    spacing: 8
    Accessible.name: text
    indicator: Rectangle {
        implicitWidth: 44
        implicitHeight: 24
        x: control.text ? control.leftPadding : (control.width - width) / 2
        y: (control.height - height) / 2
        radius: height / 2
        color: control.checked ? Theme.accentBlue : Theme.navy
        border.width: 1
        border.color: control.checked ? Theme.accentBlue : Theme.muted
        opacity: control.enabled ? 1 : 0.5
        Rectangle {
            width: 18
            height: 18
            radius: 9
            y: 3
            x: control.checked ? parent.width - width - 3 : 3
            color: control.checked ? Theme.white : Theme.muted
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }
    contentItem: Text {
        leftPadding: control.indicator.width + control.spacing
        visible: control.text !== ""
        text: control.text
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
    }
    background: null
    // Enter and Numpad Enter toggle it as Space does.
    Keys.onPressed: (event) => {
        const plain = (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier
        if (plain && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
            event.accepted = true
            control.toggle()
            control.toggled()
        }
    }
    TvFocusDecoration {
        objectName: "kitToggleFocusDecoration"
        anchors.fill: parent
        z: 1
        radius: height / 2
        visible: control.visualFocus
    }
}
