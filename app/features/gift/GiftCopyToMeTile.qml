import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// A checkbox row: "send me a copy". Tapping the row flips it.
RowLayout {
    id: tile
    property bool value: false
    property var toggleAction: null
    Layout.fillWidth: true
    spacing: 8
    KitCheckBox {
        id: box
        checked: tile.value
        Accessible.name: I18n.t("gift_delivery_copy_me")
        onToggled: if (typeof tile.toggleAction === "function") tile.toggleAction(checked)
    }
    Text {
        Layout.fillWidth: true
        text: I18n.t("gift_delivery_copy_me")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
        KitTapArea {
            anchors.fill: parent
            label: I18n.t("gift_delivery_copy_me")
            onClicked: if (typeof tile.toggleAction === "function") tile.toggleAction(!tile.value)
        }
    }
}
