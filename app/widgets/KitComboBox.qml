import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The kit's drop-down: a navy field with the chosen entry and an arrow, and
// a navy list; the Qt style's white box never shows.
ComboBox {
    id: control
    // The focus ring's corners, for a page that rounds the field its own way.
    property real focusRadius: 10
    implicitHeight: 44
    leftPadding: 14
    rightPadding: 36
    background: Rectangle {
        radius: 10
        color: Theme.navy
        border.width: control.activeFocus ? 2 : 1
        border.color: control.activeFocus ? Theme.focusRing : Theme.navyBorder
    }
    contentItem: Text {
        text: control.displayText
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    indicator: Text {
        x: control.width - width - 14
        y: (control.height - height) / 2
        text: "\u25BE"
        color: Theme.accentLight
        font.pixelSize: 16
    }
    delegate: ItemDelegate {
        id: row
        required property var model
        required property int index
        width: control.width
        highlighted: control.highlightedIndex === index
        contentItem: Text {
            text: row.model[control.textRole] !== undefined ? row.model[control.textRole] : row.model.modelData
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 14
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle { color: row.highlighted ? Theme.mutedBlue : Theme.dialogBackground }
    }
    Accessible.name: displayText
    // The ring also shows where a page draws the field its own way.
    TvFocusDecoration {
        objectName: "kitComboFocusDecoration"
        anchors.fill: parent
        z: 1
        radius: control.focusRadius
        visible: control.visualFocus
    }
    popup: Popup {
        y: control.height + 4
        width: control.width
        implicitHeight: Math.min(contentItem.implicitHeight + 8, 320)
        padding: 4
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.popup.visible ? control.delegateModel : null
            currentIndex: control.highlightedIndex
        }
        background: Rectangle { radius: 10; color: Theme.dialogBackground; border.color: Theme.navyBorder }
    }
}
