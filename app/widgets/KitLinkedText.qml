import QtQuick
import Tolvan.Widgets

// A sentence with links in it, each link a real control: a Tab stop with
// its name and the focus ring, pressed by a click, Space or Enter. Its
// `parts`, in reading order, are texts ({text}) and links ({text, link});
// `activated` tells which link was used. The parts stand in lines, centred
// or to the start side (`horizontalAlignment`), a long text wrapping within
// the width.
Item {
    id: line
    property var parts: []
    property color color: Theme.muted
    property int pixelSize: 12
    property real spacing: 4
    property int horizontalAlignment: Text.AlignHCenter
    readonly property bool rightToLeft: LayoutMirroring.enabled || Qt.application.layoutDirection === Qt.RightToLeft
    signal activated(string link)

    implicitWidth: 0
    implicitHeight: 0
    onWidthChanged: Qt.callLater(line.place)
    onRightToLeftChanged: Qt.callLater(line.place)
    onHorizontalAlignmentChanged: Qt.callLater(line.place)

    Repeater {
        id: pieces
        model: line.parts
        onItemAdded: Qt.callLater(line.place)
        onItemRemoved: Qt.callLater(line.place)
        delegate: Item {
            id: piece
            required property var modelData
            readonly property bool isLink: !!piece.modelData.link
            implicitWidth: isLink ? button.implicitWidth : Math.min(plain.implicitWidth, Math.max(1, line.width))
            implicitHeight: isLink ? button.implicitHeight : plain.implicitHeight
            width: implicitWidth
            height: implicitHeight
            onImplicitWidthChanged: Qt.callLater(line.place)
            onImplicitHeightChanged: Qt.callLater(line.place)
            Text {
                id: plain
                visible: !piece.isLink
                width: piece.width
                text: piece.isLink ? "" : (piece.modelData.text || "")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: line.horizontalAlignment
                color: line.color
                font.family: Theme.fontFamily
                font.pixelSize: line.pixelSize
            }
            UnderTextButton {
                id: button
                objectName: piece.isLink ? line.objectName + "-" + piece.modelData.link : ""
                visible: piece.isLink
                anchors.fill: parent
                label: piece.isLink ? (piece.modelData.text || "") : ""
                callback: function() { line.activated(piece.modelData.link) }
            }
        }
    }

    // Lines of parts, each centred or at the start side; a part wider than
    // the width has a line of its own.
    function place() {
        const room = Math.max(1, line.width)
        let rows = [], row = [], used = 0
        for (let i = 0; i < pieces.count; ++i) {
            const p = pieces.itemAt(i)
            if (!p) continue
            const need = (row.length > 0 ? line.spacing : 0) + p.width
            if (row.length > 0 && used + need > room) {
                rows.push({ items: row, width: used })
                row = []
                used = 0
            }
            used += (row.length > 0 ? line.spacing : 0) + p.width
            row.push(p)
        }
        if (row.length > 0) rows.push({ items: row, width: used })
        let y = 0, widest = 0
        for (const r of rows) {
            let h = 0
            for (const p of r.items) h = Math.max(h, p.height)
            const centred = line.horizontalAlignment === Text.AlignHCenter
            let x = centred ? (room - r.width) / 2 : (line.rightToLeft ? room - r.width : 0)
            for (const p of (line.rightToLeft ? r.items.slice().reverse() : r.items)) {
                p.x = x
                p.y = y + (h - p.height) / 2
                x += p.width + line.spacing
            }
            widest = Math.max(widest, r.width)
            y += h
        }
        line.implicitHeight = y
        line.implicitWidth = widest
    }
    Component.onCompleted: Qt.callLater(line.place)
}
