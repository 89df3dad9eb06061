import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The trial's pill: an accent gradient, a white border while it has focus;
// `autofocus` takes the keyboard focus at once (the card does in TV mode).
AbstractButton {
    id: button
    property string label
    property var onTap: null
    property bool autofocus: false
    // The focus flag the border follows.
    property bool focused: activeFocus
    // The white border is the pill's focus ring.
    readonly property bool ringShown: focused

    objectName: "nopay-pill"
    enabled: typeof onTap === "function"
    implicitWidth: Math.max(160, labelText.implicitWidth + 40)
    implicitHeight: Math.max(40, labelText.implicitHeight + 16)
    activeFocusOnTab: true
    focusPolicy: Qt.StrongFocus
    Accessible.name: label
    onClicked: if (enabled) onTap()
    Keys.onReturnPressed: if (enabled) onTap()
    Keys.onEnterPressed: if (enabled) onTap()
    Component.onCompleted: if (autofocus) forceActiveFocus()
    onAutofocusChanged: if (autofocus) forceActiveFocus()

    background: Rectangle {
        objectName: "nopay-pill-background"
        radius: 20
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Theme.gradientStart }
            GradientStop { position: 1; color: Theme.gradientEnd }
        }
        border.width: button.focused ? 2 : 0
        border.color: Theme.white
        opacity: button.enabled ? 1 : 0.6
    }
    contentItem: Text {
        id: labelText
        text: button.label
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 15
        font.bold: true
    }
}
