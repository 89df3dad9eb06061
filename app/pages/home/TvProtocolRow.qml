import QtQuick
import Tolvan.Widgets

// The protocol row of TV layouts: "Protocol", the protocol (or automatic)
// and a chevron; activating it opens the protocol page.
TvFocusable {
    id: row
    objectName: "tvProtocolRow"
    // {shown, name, automatic, enabled}
    property var model: ({})
    readonly property bool rowEnabled: !!model.enabled
    implicitWidth: 420
    implicitHeight: 52
    label: I18n.t("vpn_protocol")
    radius: 14
    Item {
    width: row.width
    height: row.height
    Rectangle {
        anchors.fill: parent
        radius: 14
        color: "#13233f"
    }
    Text {
        id: caption
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        text: I18n.t("vpn_protocol")
        textFormat: Text.PlainText
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 16
    }
    Text {
        objectName: "tvProtocolRowValue"
        anchors.left: caption.right
        anchors.right: chevron.left
        anchors.leftMargin: 12
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        horizontalAlignment: Text.AlignRight
        elide: Text.ElideRight
        text: row.model.automatic ? I18n.t("tv_protocol_automatic") : (row.model.name || "")
        textFormat: Text.PlainText
        color: Theme.white
        opacity: row.rowEnabled ? 1 : 0.45
        font.family: Theme.fontFamily
        font.pixelSize: 16
    }
    KitIcon {
        id: chevron
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        name: "chevron"
        size: 20
        opacity: row.rowEnabled ? 1 : 0.45
    }
    }
}
