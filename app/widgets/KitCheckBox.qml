import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The kit's check box: a navy square outlined in the muted colour that
// fills accent blue with a white tick when checked.
CheckBox {
    id: control
    padding: 0
    spacing: 8
    Accessible.name: text
    indicator: Rectangle {
        implicitWidth: 20
        implicitHeight: 20
        x: control.leftPadding
        y: (control.height - height) / 2
        radius: 5
        color: control.checked ? Theme.accentBlue : Theme.navy
        border.width: 1
        border.color: control.checked ? Theme.accentBlue : Theme.muted
        opacity: control.enabled ? 1 : 0.5
        Text {
            anchors.centerIn: parent
            visible: control.checked
            text: "\u2713"
            color: Theme.white
            font.pixelSize: 14
            font.bold: true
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
        radius: 6
        visible: control.visualFocus
    }
}
