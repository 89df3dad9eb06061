import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The label, a minus step, the value and a plus step. Stateless: `changeCallback`
// gets the new value and the page passes it back in; a step at its bound is
// dimmed and does not react.
RowLayout {
    id: selector
    property int value: 1
    property int minimum: 1
    property int maximum: 20
    property var changeCallback: null
    property string label: I18n.strings["subscription_quantity_label"] || ""

    objectName: "subscription-quantity-selector"
    spacing: 12

    component StepButton: TvFocusRing {
        id: step
        property string glyph
        property string name
        property var action: null
        implicitWidth: 40
        implicitHeight: 40
        radius: 20
        opacity: control.enabled ? 1 : 0.35
        KitButton {
            id: control
            objectName: "stepControl"
            Accessible.name: step.name
            anchors.fill: parent
            callback: step.action
            background: Rectangle {
                radius: 20
                color: control.down ? Theme.mutedBlue : Theme.navy
                border.width: 1
                border.color: Theme.navyBorder
            }
            contentItem: Text {
                text: step.glyph
                color: Theme.white
                font.pixelSize: 22
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }

    Text {
        Layout.fillWidth: true
        text: selector.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 15
    }
    StepButton {
        objectName: "subscription-quantity-minus"
        glyph: "\u2212"
        name: I18n.strings["subscription_quantity_decrease"] || ""
        action: selector.value > selector.minimum && typeof selector.changeCallback === "function"
                ? function() { selector.changeCallback(selector.value - 1) } : null
    }
    Text {
        objectName: "subscription-quantity-value"
        Layout.minimumWidth: 28
        text: selector.value
        horizontalAlignment: Text.AlignHCenter
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 18
        font.weight: 700
    }
    StepButton {
        objectName: "subscription-quantity-plus"
        glyph: "+"
        name: I18n.strings["subscription_quantity_increase"] || ""
        action: selector.value < selector.maximum && typeof selector.changeCallback === "function"
                ? function() { selector.changeCallback(selector.value + 1) } : null
    }
}
