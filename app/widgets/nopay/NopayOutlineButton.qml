import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The trial's outlined button: accent border, bold centred label.
AbstractButton {
    id: button
    property string label
    property var onTap: null

    enabled: typeof onTap === "function"
    implicitWidth: parent ? parent.width : 320
    implicitHeight: Math.max(52, labelText.implicitHeight + 24)
    activeFocusOnTab: true
    Accessible.name: label
    onClicked: if (enabled) onTap()

    background: Rectangle {
        radius: 24
        color: button.down ? "#1a4265e8" : "transparent"
        border.width: 1.4
        border.color: Theme.accentLight
        opacity: button.enabled ? 1 : 0.6
    }
    // The kit's focus ring while Tab holds it here.
    TvFocusDecoration {
        anchors.fill: parent
        z: 1
        radius: 24
        visible: button.visualFocus
    }
    contentItem: Text {
        id: labelText
        text: button.label
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 16
        font.bold: true
    }
}
