import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// One location of the list: selection mark, flag, title with its tier badge,
// the split-tunnelling chip, the detail line, a trailing settings button and
// an optional row under it (an operation, provisioning or split-exit notice).
TvFocusRing {
    id: tile
    // true / false shows a selection mark; undefined shows `leadingImage` instead.
    property var selected: undefined
    property string title: ""
    property string city: ""
    property string serviceLabel: ""
    property string flagCode: ""
    property string billing: ""
    property bool splitTunneling: false
    property Component tierBadge: null
    property Component bottomRow: null
    property var tapAction: null
    property var trailingAction: null
    property string leadingImage: ""
    property string trailingImage: ""
    readonly property var details: LocationTileText.details(city, serviceLabel, billing)

    implicitWidth: parent ? parent.width : 360
    implicitHeight: Math.max(55 + (bottomRow ? 12 : 0), column.implicitHeight + 12)
    radius: 12

    // Gives the keyboard focus to the tile's own button, as Tab would.
    function takeFocus() { tapButton.forceActiveFocus(Qt.TabFocusReason) }

    KitButton {
        id: tapButton
        anchors.fill: parent
        callback: tile.tapAction
        Accessible.name: [tile.title, tile.city].filter(function(part) { return part.length > 0 }).join(", ")
        background: Rectangle {
            radius: 12
            color: parent.hovered ? "#0fffffff" : "transparent"
        }
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 12
        anchors.rightMargin: 8
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Image {
                objectName: "location-tile-selected"
                visible: tile.selected === true
                source: Kit.asset("assets/images/buttons/checkmark_fill.png")
                sourceSize: Qt.size(22, 22)
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
            }
            Rectangle {
                objectName: "location-tile-unselected"
                visible: tile.selected === false
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                radius: 11
                color: "transparent"
                border.width: 1.5
                border.color: "#5B74A8"
            }
            Image {
                visible: tile.selected === undefined && tile.leadingImage.length > 0
                source: tile.leadingImage.length > 0 ? Kit.asset(tile.leadingImage) : ""
                sourceSize: Qt.size(22, 22)
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
            }
            ServicePlaceFlag {
                flagCode: tile.flagCode
                title: tile.title
                size: 22
                serverMark: true
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    TextMetrics {
                        id: titleWidth
                        font: titleText.font
                        text: tile.title
                    }
                    // Shrinks before the badge does, and no further than it needs.
                    Text {
                        id: titleText
                        objectName: "location-tile-title"
                        Layout.fillWidth: true
                        Layout.preferredWidth: Math.ceil(titleWidth.advanceWidth) + 1
                        Layout.maximumWidth: Math.ceil(titleWidth.advanceWidth) + 1
                        text: tile.title
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                    }
                    Loader {
                        active: tile.tierBadge !== null
                        sourceComponent: tile.tierBadge
                    }
                    // Takes the rest, so the column keeps the tile's width.
                    Item { Layout.fillWidth: true }
                }
                Rectangle {
                    objectName: "split-tunneling-chip"
                    visible: tile.splitTunneling
                    implicitWidth: chip.implicitWidth + 12
                    implicitHeight: 18
                    radius: 9
                    color: "#1f3d2c"
                    Text {
                        id: chip
                        anchors.centerIn: parent
                        text: "\u21c4 " + (I18n.strings["split_tunneling_chip"] || "split_tunneling_chip")
                        textFormat: Text.PlainText
                        color: "#6fe3a0"
                        font.family: Theme.fontFamily
                        font.pixelSize: 10
                    }
                }
                RowLayout {
                    objectName: "location-tile-details"
                    Layout.fillWidth: true
                    visible: tile.details.visible === true
                    spacing: 0
                    Text {
                        objectName: "location-tile-place"
                        Layout.fillWidth: true
                        text: tile.details.split ? tile.details.place : (tile.details.line || "")
                        textFormat: Text.PlainText
                        color: Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        elide: Text.ElideRight
                    }
                    Text {
                        objectName: "location-tile-billing"
                        visible: tile.details.split === true
                        text: "  ·  " + (tile.details.billing || "")
                        textFormat: Text.PlainText
                        color: "#6c7896"
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                        wrapMode: Text.NoWrap
                    }
                }
            }
            TvFocusRing {
                visible: tile.trailingImage.length > 0
                implicitWidth: 36
                implicitHeight: 36
                radius: 18
                KitButton {
                    id: tipOwner
                    objectName: "location-tile-trailing"
                    anchors.fill: parent
                    callback: tile.trailingAction
                    // The trailing button is the location's settings wherever a tile has one.
                    Accessible.name: I18n.t("home_bar_settings") + ": " + tile.title
                    KitToolTip {
                        visible: tipOwner.hovered
                        text: I18n.t("home_bar_settings")
                    }
                    contentItem: Image {
                        source: tile.trailingImage.length > 0 ? Kit.asset(tile.trailingImage) : ""
                        sourceSize: Qt.size(22, 22)
                        fillMode: Image.PreserveAspectFit
                    }
                    background: null
                }
            }
        }
        Loader {
            Layout.fillWidth: true
            active: tile.bottomRow !== null
            sourceComponent: tile.bottomRow
        }
    }
}
