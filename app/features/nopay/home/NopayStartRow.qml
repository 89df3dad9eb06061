import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A guest's start of the free test: one band with an icon, a bold title and
// a caption; a tap or, on a television, Enter starts it.
TvFocusRing {
    id: row
    objectName: model.key || "nopay-start-row"
    property var model: ({})
    property var onTap: null
    implicitWidth: 420
    implicitHeight: 56
    radius: 14
    readonly property var glyphs: ({"bolt_rounded": "bolt", "tune_rounded": "tune",
                                     "alt_route_rounded": "alt_route"})

    KitButton {
        anchors.fill: parent
        callback: row.onTap
        Accessible.name: [row.model.title || "", row.model.caption || ""]
                         .filter(function(part) { return part.length > 0 }).join(", ")
        background: Rectangle {
            radius: 14
            color: parent.hovered ? "#1c2b52" : "#15213f"
            border.color: "#304281"
        }
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 12
        KitIcon {
            name: row.glyphs[row.model.icon] || "bolt"
            size: 22
            color: "#6F93FF"
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1
            Text {
                objectName: "nopay-start-row-title"
                Layout.fillWidth: true
                text: row.model.title || ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.bold: true
            }
            Text {
                objectName: "nopay-start-row-caption"
                Layout.fillWidth: true
                text: row.model.caption || ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
    }
}
