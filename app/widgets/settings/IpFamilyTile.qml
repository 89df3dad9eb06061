import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// One IP family's row: its label with an optional hint, a spinner while a
// change runs, and a switch that has no action while busy or without one.
RowLayout {
    id: tile
    property string label: ""
    property string hint: ""
    property bool value: false
    property bool busy: false
    // Called with the wanted value; null leaves the switch without action.
    property var onChangedAction: null
    Layout.fillWidth: true
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Text {
            // Wide as the row: without a hint the switch still keeps to the end edge.
            Layout.fillWidth: true
            text: tile.label
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 15
        }
        Text {
            objectName: tile.objectName + "-hint"
            visible: text.length > 0
            Layout.fillWidth: true
            text: tile.hint
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
    }
    PrimaryLoading { visible: tile.busy; size: 18 }
    KitSwitch {
        objectName: tile.objectName + "-switch"
        enabled: tile.onChangedAction !== null && !tile.busy
        checked: tile.value
        Accessible.name: tile.label
        onToggled: {
            const wanted = checked
            checked = Qt.binding(function() { return tile.value })
            if (tile.onChangedAction) tile.onChangedAction(wanted)
        }
    }
}
