import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The trial's filled button. Busy: a spinner in place of the label and no
// action; without `onTap` it is disabled.
AbstractButton {
    id: button
    property string label
    property var onTap: null
    property bool busy: false
    readonly property bool active: !busy && typeof onTap === "function"

    enabled: active
    implicitWidth: parent ? parent.width : 320
    implicitHeight: 46
    activeFocusOnTab: true
    Accessible.name: label
    onClicked: if (active) onTap()

    background: Rectangle {
        radius: 14
        color: Theme.accentBlue
        opacity: button.active ? (button.down ? 0.85 : 1) : 0.6
    }
    // The kit's focus ring while Tab holds it here.
    TvFocusDecoration {
        anchors.fill: parent
        z: 1
        radius: 14
        visible: button.visualFocus
    }
    contentItem: Item {
        Text {
            objectName: "nopay-primary-label"
            anchors.centerIn: parent
            visible: !button.busy
            text: button.label
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 15
            font.bold: true
        }
        NopaySpinner {
            objectName: "nopay-primary-spinner"
            anchors.centerIn: parent
            visible: button.busy
            size: 20
        }
    }
}
