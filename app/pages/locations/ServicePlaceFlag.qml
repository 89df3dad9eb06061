import QtQuick
import Tolvan.Widgets
import Tolvan.Pages

// A place's round mark: the country's flag for a two-letter code, else the
// title's first letter on a dark disc. `serverMark` lets an address as title
// show a server instead (the location tile's rule).
Item {
    id: root
    property string flagCode: ""
    property string title: ""
    property real size: 22
    property bool dimmed: false
    property bool serverMark: false
    readonly property var mark: serverMark ? LocationTileText.flagMark(flagCode, title)
                                           : LocationTileText.placeFlagMark(flagCode, title)

    implicitWidth: size
    implicitHeight: size
    opacity: dimmed ? 0.55 : 1

    // The flag stand-in: the code on a disc of a colour of its own.
    Rectangle {
        objectName: "place-flag-country"
        anchors.fill: parent
        visible: root.mark.kind === "flag"
        radius: width / 2
        color: Qt.hsla(((root.flagCode.charCodeAt(0) || 0) * 31 + (root.flagCode.charCodeAt(1) || 0) * 7) % 360 / 360,
                       0.55, 0.42, 1)
        border.width: 1
        border.color: "#33ffffff"
        Text {
            objectName: "place-flag-code"
            anchors.centerIn: parent
            text: root.flagCode.toUpperCase()
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: root.size * 0.4
            font.bold: true
        }
    }
    Rectangle {
        anchors.fill: parent
        visible: root.mark.kind !== "flag"
        radius: width / 2
        color: "#1b2540"
        Text {
            objectName: "place-flag-letter"
            anchors.centerIn: parent
            visible: root.mark.kind === "letter"
            text: root.mark.letter || ""
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: root.size / 2
            font.bold: true
        }
        // A server: three stacked racks.
        Column {
            objectName: "place-flag-server"
            anchors.centerIn: parent
            visible: root.mark.kind === "server"
            spacing: 1
            Repeater {
                model: 3
                Rectangle {
                    width: root.size * 0.5
                    height: root.size * 0.12
                    radius: 1
                    color: Theme.accentLight
                }
            }
        }
    }
}
