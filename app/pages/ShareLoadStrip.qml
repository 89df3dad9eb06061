import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The load of a shared VPN ({now, peak, guests, zone}); a tap opens its settings.
Rectangle {
    id: strip
    objectName: "share-load-strip"
    property var load: ({})
    property var tap: null
    readonly property color zoneColor: load.zone === "red" ? Theme.redAccent
                                     : load.zone === "yellow" ? "#ffb86b" : "#5fd68b"

    implicitWidth: 420
    implicitHeight: column.implicitHeight + 16
    radius: 10
    color: Qt.alpha(zoneColor, 0.10)

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 8
        spacing: 4
        Text {
            Layout.fillWidth: true
            text: I18n.t("share_load_now", {"0": strip.load.now !== undefined ? strip.load.now : 0})
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 4
            radius: 2
            color: Qt.alpha(Theme.white, 0.15)
            Rectangle {
                width: parent.width * Math.max(0, Math.min(100, strip.load.now || 0)) / 100
                height: parent.height
                radius: 2
                color: strip.zoneColor
            }
        }
    }
    TapHandler { onTapped: if (strip.tap) strip.tap() }
}
