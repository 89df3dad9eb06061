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
        border.width: button.visualFocus ? 2 : 0
        border.color: Theme.white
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
