import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The chip above the VPN list that shows one source's services only, with
// its choice sheet. `options` ({key, label, icon, count, selected}) is empty
// while the services come from one source: nothing shows then.
Item {
    id: filter
    property var options: []
    property var pick: null
    readonly property bool russian: (I18n.locale || "").indexOf("ru") === 0
    readonly property var current: {
        for (let i = 0; i < options.length; ++i)
            if (options[i].selected) return options[i]
        return options.length > 0 ? options[0] : null
    }

    visible: options.length >= 2
    implicitWidth: chip.implicitWidth
    implicitHeight: visible ? chip.implicitHeight : 0

    AbstractButton {
        id: chip
        objectName: "vpn-source-filter"
        anchors.horizontalCenter: parent.horizontalCenter
        padding: 8
        onClicked: choices.open()
        contentItem: RowLayout {
            spacing: 6
            KitIcon { name: filter.current ? filter.current.icon : ""; size: 16; color: "#dce6fa" }
            Text {
                Layout.maximumWidth: filter.width - 80
                text: filter.current ? filter.current.label : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: "#dce6fa"
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
            KitIcon { name: "arrow_down"; size: 14; color: "#8da3c8" }
        }
        background: Rectangle { radius: 16; color: "#13233f"; border.color: "#2b3d5d" }
    }

    Popup {
        id: choices
        objectName: "vpn-source-choices"
        parent: Overlay.overlay
        modal: true
        dim: true
        width: parent ? Math.min(parent.width, 560) : 360
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height : 0
        height: Math.min(sheet.implicitHeight + 32, parent ? parent.height * 0.75 : 480)
        padding: 16
        background: Rectangle { radius: 20; color: "#0e192d" }
        contentItem: Flickable {
            contentHeight: sheet.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ColumnLayout {
                id: sheet
                width: parent.width
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        Layout.fillWidth: true
                        text: filter.russian ? "Показывать VPN" : "Show VPNs"
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 17
                        font.bold: true
                    }
                    CardCloseButton {
                        callback: function() { choices.close() }
                        ToolTip.text: filter.russian ? "Закрыть" : "Close"
                    }
                }
                Text {
                    Layout.fillWidth: true
                    text: filter.russian ? "Фильтр меняет только список. Подключение сохраняется."
                                         : "Only the list changes. Your connection stays the same."
                    wrapMode: Text.Wrap
                    color: "#8da3c8"
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
                Repeater {
                    model: filter.options
                    delegate: AbstractButton {
                        required property var modelData
                        objectName: "vpn-source-option-" + modelData.key
                        Layout.fillWidth: true
                        padding: 10
                        onClicked: {
                            choices.close()
                            // A chip that went away meanwhile picks nothing.
                            if (filter.pick && filter.visible) filter.pick(modelData.key)
                        }
                        background: Rectangle {
                            radius: 12
                            color: modelData.selected ? "#1a2a4a" : "transparent"
                        }
                        contentItem: RowLayout {
                            spacing: 10
                            KitIcon { name: modelData.icon; size: 18; color: "#dce6fa" }
                            Text {
                                Layout.fillWidth: true
                                text: modelData.label
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                            }
                            Text {
                                text: modelData.count
                                color: "#8da3c8"
                                font.family: Theme.fontFamily
                                font.pixelSize: 13
                            }
                            KitIcon {
                                visible: !!modelData.selected
                                name: "check"
                                size: 16
                                color: "#5973d7"
                            }
                        }
                    }
                }
            }
        }
    }
}
