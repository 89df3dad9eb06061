import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The web payment methods in three columns, in the order given; the selected
// tile is outlined in the accent colour. While `busy` no tile reacts.
GridLayout {
    id: grid
    // [{id, label}]: the method ids and their translated labels.
    property var methods: []
    property var degraded: []
    property string selected
    property var selectCallback: null
    property bool busy: false

    objectName: "checkout-method-grid"
    columns: 3
    rowSpacing: 8
    columnSpacing: 8

    Repeater {
        model: grid.methods
        delegate: TvFocusRing {
            id: tile
            required property var modelData
            readonly property bool isDegraded: grid.degraded.indexOf(modelData.id) >= 0
            readonly property bool isSelected: grid.selected === modelData.id
            objectName: "web-method-" + modelData.id
            // Equal preferred widths share the row equally; one bound to
            // the grid's own width fed back into the layout and left the
            // columns uneven in some passes.
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.preferredHeight: 76
            radius: 12
            KitButton {
                id: tileControl
                objectName: "methodControl"
                Accessible.name: tile.modelData.label
                Accessible.description: tile.isDegraded ? I18n.t("checkout_method_degraded") : ""
                Accessible.checkable: true
                Accessible.checked: tile.isSelected
                anchors.fill: parent
                callback: !grid.busy && typeof grid.selectCallback === "function"
                          ? function() { grid.selectCallback(tile.modelData.id) } : null
                background: Rectangle {
                    radius: 12
                    color: tile.isSelected ? "#2a4265e8" : "#0fffffff"
                    border.width: tile.isSelected ? 2 : 1
                    border.color: tile.isSelected ? Theme.accentBlue : Theme.navyBorder
                }
                contentItem: ColumnLayout {
                    spacing: 4
                    // The method's badge, outlined in the tile's text colour.
                    Rectangle {
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: badge.implicitWidth + 12
                        implicitHeight: 22
                        radius: 6
                        color: "transparent"
                        border.width: 1.5
                        border.color: badge.color
                        Text {
                            id: badge
                            objectName: "web-method-icon-" + tile.modelData.id
                            anchors.centerIn: parent
                            text: CheckoutKit.iconBadge(CheckoutKit.methodIcon(tile.modelData.id))
                            textFormat: Text.PlainText
                            color: tile.isSelected ? Theme.white : "#c5d1ea"
                            font.family: Theme.fontFamily
                            font.pixelSize: 11
                            font.bold: true
                            font.letterSpacing: 0.8
                        }
                    }
                    Text {
                        Layout.fillWidth: true
                        text: tile.modelData.label
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        elide: Text.ElideRight
                        maximumLineCount: tile.isDegraded ? 2 : 4
                        horizontalAlignment: Text.AlignHCenter
                        color: tile.isSelected ? Theme.white : "#c5d1ea"
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    Text {
                        objectName: "web-method-degraded-" + tile.modelData.id
                        visible: tile.isDegraded
                        Layout.fillWidth: true
                        text: I18n.t("checkout_method_degraded")
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        horizontalAlignment: Text.AlignHCenter
                        color: "#ffb300"
                        font.family: Theme.fontFamily
                        font.pixelSize: 10
                    }
                }
            }
        }
    }
}
