import QtQuick
import Tolvan.Widgets

// A group's title row: the kind's icon in a tinted circle, the title, the
// detail and, for two services or more, their count.
Item {
    id: header
    property var group: ({})
    readonly property bool lettered: group.kind === "personal" || group.kind === "shared"
                                     || group.kind === "free"
    objectName: group.headerKey || ""
    implicitHeight: 38

    Rectangle {
        id: disc
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 22
        height: 22
        radius: 11
        color: Qt.alpha(header.group.color || "#8fb1ff", 0.14)
        KitIcon {
            anchors.centerIn: parent
            name: header.group.icon || ""
            size: 13
            color: header.group.color || "#8fb1ff"
        }
    }
    Text {
        id: line
        anchors.left: disc.right
        anchors.leftMargin: 10
        anchors.right: count.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        elide: Text.ElideRight
        textFormat: Text.RichText
        font.family: Theme.fontFamily
        font.pixelSize: 12
        color: "#dce6fa"
        function esc(t) { return String(t).replace(/&/g, "&amp;").replace(/</g, "&lt;") }
        text: {
            const g = header.group
            let title = "<b>" + esc(g.title || "") + "</b>"
            if (header.lettered)
                title = "<span style='color:" + g.color + ";font-size:11.5px;letter-spacing:1px'>"
                        + title + "</span>"
            if (!g.detail) return title
            if (g.kind === "guest")
                return title + "&nbsp;&nbsp;<span style='color:" + g.color + ";font-weight:600'>"
                        + esc(g.detail) + "</span>"
            return title + "&nbsp;&nbsp;·&nbsp;&nbsp;<span style='color:#8da3c8;font-weight:500'>"
                    + esc(g.detail) + "</span>"
        }
    }
    Text {
        id: count
        objectName: header.group.countKey || ""
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        visible: (header.group.count || 0) > 0
        width: visible ? implicitWidth : 0
        text: visible ? String(header.group.count) : ""
        textFormat: Text.PlainText
        color: "#8da3c8"
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
}
