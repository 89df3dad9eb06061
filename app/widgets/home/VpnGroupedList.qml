import QtQuick
import Tolvan.Widgets

// The home list of services by group: with headers each group is a rounded
// box whose border lights up when it holds the selected service; a list of
// one group of own services is the bare column of its tiles.
Column {
    id: list
    property var groups: []
    // Builds one service's entry; its `modelData` is the tile's record.
    property Component tile: defaultTile
    signal tapped(string serviceId)

    width: Math.min(parent ? parent.width : 720, 720)

    // Every change of the list makes its tiles anew, and a pick moves the
    // picked service to the top: the key of the tile that holds the keyboard
    // focus, so that its new tile takes the focus back.
    property string focusKey: ""
    readonly property Item keyboardFocus: Window.activeFocusItem
    onKeyboardFocusChanged: {
        if (focusKey === "" || Kit.contains(list, keyboardFocus)) return
        // A control elsewhere took it. A dropped tile leaves it to a scope,
        // which is no control, and its new tile is made in this same turn.
        if (keyboardFocus && keyboardFocus.activeFocusOnTab)
            focusKey = ""
        else
            Qt.callLater(list.forgetLostFocus)
    }
    function forgetLostFocus() {
        if (!Kit.contains(list, keyboardFocus)) focusKey = ""
    }
    function refocus(tile, key) {
        if (key === "" || key !== focusKey || !tile.visible || typeof tile.takeFocus !== "function")
            return
        if (keyboardFocus && keyboardFocus.activeFocusOnTab) return
        tile.takeFocus()
    }

    Repeater {
        model: list.groups
        delegate: Item {
            id: groupItem
            required property var modelData
            readonly property var group: modelData
            objectName: group.key
            width: list.width
            implicitHeight: box.height + (group.boxed ? 8 : 0)

            Rectangle {
                id: box
                y: groupItem.group.boxed ? 8 : 0
                x: groupItem.group.boxed ? 12 : 0
                width: parent.width - (groupItem.group.boxed ? 24 : 0)
                height: inner.implicitHeight
                radius: groupItem.group.boxed ? 20 : 0
                color: groupItem.group.boxed ? "#13233f" : "transparent"
                border.width: groupItem.group.boxed ? 1 : 0
                border.color: groupItem.group.selected ? "#5973d7" : "#2b3d5d"

                Column {
                    id: inner
                    width: parent.width
                    VpnGroupHeader {
                        visible: groupItem.group.boxed
                        width: parent.width
                        height: visible ? implicitHeight : 0
                        group: groupItem.group
                    }
                    Repeater {
                        model: groupItem.group.services
                        delegate: Column {
                            required property var modelData
                            required property int index
                            width: inner.width
                            Rectangle {
                                visible: index > 0
                                height: visible ? 1 : 0
                                width: groupItem.group.boxed ? parent.width - 32 : Math.min(300, parent.width)
                                x: (parent.width - width) / 2
                                color: groupItem.group.boxed ? "#1d2f4f" : "#13233f"
                            }
                            Loader {
                                id: tileLoader
                                width: parent.width
                                sourceComponent: list.tile
                                property var modelData: parent.modelData
                                readonly property bool focusInside:
                                    Kit.contains(tileLoader, list.keyboardFocus)
                                onFocusInsideChanged: if (focusInside) list.focusKey = modelData.key || ""
                                onLoaded: list.refocus(item, modelData.key || "")
                            }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: defaultTile
        Rectangle {
            objectName: modelData.key
            height: 55
            color: modelData.selected ? "#1a2a4a" : "transparent"
            radius: 12
            Column {
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.right: badge.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    width: parent.width
                    elide: Text.ElideRight
                    text: modelData.title + (modelData.city ? " · " + modelData.city : "")
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.bold: modelData.selected
                }
                Text {
                    width: parent.width
                    visible: text.length > 0
                    elide: Text.ElideRight
                    text: modelData.billing
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                }
            }
            VpnTierBadge {
                id: badge
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                model: modelData.badge
            }
            MouseArea {
                anchors.fill: parent
                onClicked: list.tapped(modelData.id)
            }
        }
    }
}
