import QtQuick
import Tolvan.Widgets

// The small tier label of a service ({text, key, color, icon, textSize,
// iconSize} from the view model); nothing for an own paid service.
Rectangle {
    id: badge
    property var model: ({})
    readonly property bool shown: !!model && !!model.text
    objectName: shown ? model.key : "vpn-tier-badge-none"
    visible: shown
    implicitWidth: shown ? row.implicitWidth + 10 : 0
    implicitHeight: shown ? row.implicitHeight + 4 : 0
    radius: height / 2
    color: shown ? Qt.alpha(model.color, 0.12) : "transparent"
    border.width: 1
    border.color: shown ? Qt.alpha(model.color, 0.38) : "transparent"

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 3
        KitIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: badge.shown ? badge.model.icon : ""
            size: badge.shown ? badge.model.iconSize : 10
            color: badge.shown ? badge.model.color : Theme.white
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: badge.shown ? badge.model.text : ""
            textFormat: Text.PlainText
            color: badge.shown ? badge.model.color : Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: badge.shown ? badge.model.textSize : 9.5
            font.bold: true
            font.letterSpacing: 0.9
        }
    }
}
