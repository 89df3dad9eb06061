import QtQuick
import Tolvan.Widgets

// One centred warning line under a shared plan when its seats run short.
Text {
    id: hint
    property alias pricingId: hintState.pricingId

    objectName: "shared-capacity-hint"
    visible: text.length > 0
    text: hintState.text
    textFormat: Text.PlainText
    wrapMode: Text.WordWrap
    horizontalAlignment: Text.AlignHCenter
    color: "#ffb74d"
    font.family: Theme.fontFamily
    font.pixelSize: 13

    SharedCapacityHintState { id: hintState }
}
