import QtQuick
import Tolvan.Widgets
import Tolvan.Pages

// The route of a split fix: you → entry → exit → internet, the middle link
// locked. Laid out again from its width.
Rectangle {
    id: diagram
    property var route: ({})
    objectName: "autofix-route"
    implicitHeight: 14 + 40 + 6 + 14 + 1 + 16 + 12
    radius: 16
    color: "#0b1426"
    border.width: 1
    border.color: "#1a2b4c"
    readonly property real q: (width - 8) / 4
    readonly property var nodes: [
        { icon: "person", country: "", ring: "#8fa6d1", label: route.you, name: "" },
        { icon: "", country: route.entryCountry, ring: "#6fd39b", label: route.entry, name: route.entryName },
        { icon: "", country: route.exitCountry, ring: "#597cff", label: route.exit, name: route.exitName },
        { icon: "language", country: "", ring: "#8fa6d1", label: route.internet, name: "" }
    ]
    readonly property var links: [
        { colour: Qt.alpha("#6fd39b", 0.8), lock: false },
        { colour: "#597cff", lock: true },
        { colour: Qt.alpha("#8fa6d1", 0.7), lock: false }
    ]

    Repeater {
        model: diagram.nodes
        Column {
            x: 4 + index * diagram.q
            y: 14
            width: diagram.q
            spacing: 0
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 40
                height: 40
                radius: 20
                color: "#13213b"
                border.width: 1.6
                border.color: modelData.ring
                KitIcon {
                    anchors.centerIn: parent
                    visible: modelData.icon !== "" || (modelData.country || "").length !== 2
                    name: modelData.icon !== "" ? modelData.icon : "language"
                    size: 20
                    color: modelData.icon !== "" ? "#d7e2f5" : "#8fa6d1"
                }
                ServicePlaceFlag {
                    anchors.centerIn: parent
                    visible: modelData.icon === "" && (modelData.country || "").length === 2
                    flagCode: (modelData.country || "").toLowerCase()
                    size: 26
                }
            }
            Item { width: 1; height: 6 }
            Text {
                width: parent.width
                text: modelData.label || ""
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                color: "#8fa6d1"
                font.family: Theme.fontFamily
                font.pixelSize: 11
                font.weight: Font.DemiBold
                lineHeight: 1.2
            }
            Item { width: 1; height: 1 }
            Text {
                width: parent.width
                height: 16
                text: modelData.name || ""
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                maximumLineCount: 1
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 7
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 12
                font.bold: true
            }
        }
    }
    Repeater {
        model: diagram.links
        Item {
            x: 4 + index * diagram.q + diagram.q / 2 + 22
            y: 14 + 19
            width: Math.max(0, diagram.q - 44)
            height: 2
            Rectangle {
                anchors.left: parent.left
                anchors.right: chevron.left
                anchors.verticalCenter: parent.verticalCenter
                height: 2
                color: modelData.colour
            }
            Text {
                id: chevron
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "\u203a"
                color: modelData.colour
                font.pixelSize: 14
                font.bold: true
            }
            KitIcon {
                visible: modelData.lock
                anchors.horizontalCenter: parent.horizontalCenter
                y: -15
                name: "lock"
                size: 12
                color: modelData.colour
            }
        }
    }
}
