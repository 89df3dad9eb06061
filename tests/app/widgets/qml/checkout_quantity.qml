import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// Three quantity steppers: at the minimum, in between, and with no room.
PrimaryBackground {
    objectName: "hostPage"
    kind: BgType.Simple
    property var picked: []

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16
        Repeater {
            model: [[1, 1, 20], [5, 1, 20], [3, 3, 3]]
            SubscriptionQuantitySelector {
                required property var modelData
                required property int index
                objectName: "stepper-" + index
                Layout.fillWidth: true
                value: modelData[0]
                minimum: modelData[1]
                maximum: modelData[2]
                label: "Locations"
                changeCallback: function(v) { picked = picked.concat([index + ":" + v]) }
            }
        }
        Item { Layout.fillHeight: true }
    }
}
