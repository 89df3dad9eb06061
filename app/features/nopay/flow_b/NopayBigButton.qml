import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// A full-width button with a blue gradient and a soft shadow; without onTap
// it keeps its look and does nothing.
AbstractButton {
    id: button
    property string label
    property var onTap: null
    property real buttonHeight: 56
    property real cornerRadius: 20

    implicitWidth: parent ? parent.width : 320
    implicitHeight: buttonHeight
    activeFocusOnTab: true
    Accessible.name: label
    onClicked: if (typeof onTap === "function") onTap()

    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 4
            radius: button.cornerRadius
            color: "#334F7BFF"
        }
        Rectangle {
            anchors.fill: parent
            anchors.bottomMargin: 2
            radius: button.cornerRadius
            opacity: button.down ? 0.85 : 1
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "#3A5FE0" }
                GradientStop { position: 1; color: "#4368E6" }
            }
        }
    }
    // The kit's focus ring while Tab holds it here.
    TvFocusDecoration {
        anchors.fill: parent
        z: 1
        radius: button.cornerRadius
        visible: button.visualFocus
    }
    contentItem: Text {
        text: button.label
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 16
        font.bold: true
    }
}
