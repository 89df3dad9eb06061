import QtQuick
import QtQuick.Layouts

// Benefit lines in rows of two, 12 apart; an odd last one takes the row.
GridLayout {
    id: grid
    property list<Item> items

    objectName: "premium-benefits-grid"
    columns: 2
    rowSpacing: 12
    columnSpacing: 12

    Repeater {
        model: grid.items.length
        delegate: Item {
            id: cell
            required property int index
            readonly property Item item: grid.items[index]
            readonly property bool alone: index === grid.items.length - 1 && grid.items.length % 2 === 1
            Layout.fillWidth: true
            Layout.columnSpan: alone ? 2 : 1
            // Equal preferred widths share the row equally (see
            // CheckoutMethodGrid).
            Layout.preferredWidth: 1
            implicitHeight: item ? item.implicitHeight : 0
            Component.onCompleted: {
                if (item) {
                    item.parent = cell
                    item.width = Qt.binding(function() { return cell.width })
                }
            }
        }
    }
}
