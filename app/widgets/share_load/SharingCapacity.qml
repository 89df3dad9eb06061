import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// How many VPN slots a number of devices takes under the key limit of the
// core protocol; hidden unless the load names its counting rule and limit.
ColumnLayout {
    id: capacity
    property var view: null
    visible: view !== null && view.capacityShown
    spacing: 6
    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
    Line { objectName: "capacity-keys"; text: capacity.view ? capacity.view.capacityKeys : "" }
    Line { text: I18n.t("capacity_semantics"); color: "#9AB0D6" }
    PrimaryTextField {
        id: deviceField
        objectName: "capacity-device-count"
        Layout.fillWidth: true
        label: I18n.t("capacity_input")
        hint: "9"
        text: capacity.view ? capacity.view.devices : "9"
        inputMethodHints: Qt.ImhDigitsOnly
    }
    Connections {
        target: deviceField.input
        function onTextEdited() { if (capacity.view) capacity.view.devices = deviceField.text }
    }
    Line {
        objectName: "capacity-answer"
        text: capacity.view ? capacity.view.capacityAnswer : ""
        font.bold: true
    }
    Line { text: I18n.t("capacity_price_note"); color: "#9AB0D6" }
}
