import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The top row of the B/C pages: the wordmark and a round close button.
RowLayout {
    id: top
    property var onClose: null
    Text {
        text: "TOLVANVPN"
        textFormat: Text.PlainText
        color: "#A9B8D4"
        font.family: Theme.fontFamily
        font.pixelSize: 14
        font.bold: true
        font.letterSpacing: 3
    }
    Item { Layout.fillWidth: true }
    AbstractButton {
        id: closeButton
        objectName: "nopay-bc-close"
        implicitWidth: 36
        implicitHeight: 36
        activeFocusOnTab: true
        Accessible.name: I18n.t("close")
        onClicked: if (typeof top.onClose === "function") top.onClose()
        background: Rectangle { radius: 18; color: "#1c2a48"; border.color: Theme.navyBorder; border.width: 1 }
        contentItem: KitIcon { name: "close"; size: 16; color: Theme.white }
        TvFocusDecoration { anchors.fill: parent; z: 1; radius: 18; visible: closeButton.visualFocus }
    }
}
