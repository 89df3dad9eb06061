import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// A muted text button for "later"-style choices.
AbstractButton {
    id: button
    property string label
    property var onTap: null

    enabled: typeof onTap === "function"
    implicitWidth: labelText.implicitWidth + 24
    implicitHeight: Math.max(36, labelText.implicitHeight + 12)
    activeFocusOnTab: true
    Accessible.name: label
    onClicked: if (enabled) onTap()

    background: Rectangle {
        radius: 8
        color: "transparent"
    }
    // The kit's focus ring while Tab holds it here.
    TvFocusDecoration {
        anchors.fill: parent
        z: 1
        radius: 8
        visible: button.visualFocus
    }
    contentItem: Text {
        id: labelText
        text: button.label
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
}
