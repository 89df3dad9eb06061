import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A sheet's body of a chosen height with two choices.
ColumnLayout {
    id: body
    objectName: "sheet-body"
    property var sheet
    property real bodyHeight: 200
    spacing: 10
    NopaySheetHeader {
        Layout.fillWidth: true
        icon: "bolt"
        title: "Choose"
    }
    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(0, body.bodyHeight - 40 - 10 - 46 - 10)
        radius: 12
        color: "#1c2a48"
    }
    NopayPrimaryButton {
        objectName: "sheet-choose"
        Layout.fillWidth: true
        label: "This one"
        onTap: function() { body.sheet.pop("chosen") }
    }
}
