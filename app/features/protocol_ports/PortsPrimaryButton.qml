import QtQuick
import Tolvan.Widgets
import QtQuick.Controls

// The ports screens' main button, a Tab stop wearing the kit's focus ring;
// without a callback it looks and acts disabled.
Rectangle {
    id: button
    property string text: ""
    property var action: null
    property bool compact: false
    property bool busy: false
    readonly property bool active: typeof action === "function"
    PortsTones { id: tones }
    implicitWidth: compact ? label.implicitWidth + 32 : 320
    implicitHeight: compact ? 44 : 52
    radius: height / 2
    color: tones.surface
    // Its own layer: a gradient bound on and off the button itself is
    // never drawn once the button turns active.
    Rectangle {
        objectName: "primary-lit"
        anchors.fill: parent
        radius: parent.radius
        visible: button.active
        gradient: Gradient {
            orientation: Gradient.Horizontal
            // Dark enough for its white label to read at 4.5:1 from end to end.
            GradientStop { position: 0; color: "#4a68e0" }
            GradientStop { position: 1; color: "#3653cc" }
        }
    }
    Text {
        id: label
        anchors.centerIn: parent
        visible: !button.busy
        text: button.text
        // Dimmed as a disabled control's label is.
        enabled: button.active
        color: button.active ? "white" : tones.muted
        font.family: "Raleway"
        font.bold: true
        font.pixelSize: 15
    }
    KitBusyIndicator { anchors.centerIn: parent; visible: button.busy; running: button.busy; height: 24; width: 24 }
    KitTapArea {
        anchors.fill: parent
        enabled: button.active && !button.busy
        label: button.text
        radius: button.radius
        onClicked: button.action()
    }
}
