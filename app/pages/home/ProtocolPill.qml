import QtQuick
import QtQuick.Controls
import Tolvan.Widgets
import Tolvan.Pages

// The protocol pill under the ring: "vpn_protocol" and a drop-down of the
// service's protocols (the core one first with a divider after it, then the
// protocols that need a reinstall, disabled). Greyed and closed while busy.
Rectangle {
    id: pill
    objectName: "protocolPill"
    required property HomeStatusModel status
    property real screenWidth: 400

    readonly property bool busy: status.pillBusy
    readonly property var items: status.pillItems

    implicitWidth: status.pillWidthFor(screenWidth)
    implicitHeight: 48
    radius: 64
    color: busy ? "#101b30" : "#13233f"
    border.color: busy ? "#25345c" : "#304281"
    border.width: 1

    Text {
        id: label
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        text: I18n.t("vpn_protocol")
        textFormat: Text.PlainText
        color: pill.busy ? "#9ab0d6" : "white"
        font.family: "Raleway"
        font.pixelSize: 15
    }

    KitComboBox {
        id: box
        objectName: "protocolPillBox"
        anchors.left: label.right
        anchors.leftMargin: 12
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        height: 36
        enabled: !pill.busy
        model: pill.items
        currentIndex: pill.status.pillIndex
        textRole: "name"
        Accessible.name: label.text + ": " + displayText
        focusRadius: height / 2

        background: Rectangle {
            radius: 32
            color: pill.busy ? "#15243c" : "#1a2f4a"
        }
        contentItem: Item {
          Column {
            anchors.verticalCenter: parent.verticalCenter
            leftPadding: 14
            rightPadding: 30
            readonly property var entry: box.currentIndex >= 0 && box.currentIndex < pill.items.length
                                         ? pill.items[box.currentIndex] : null
            Text {
                objectName: "protocolPillValue"
                width: box.width - 44
                text: parent.entry && parent.entry.name ? parent.entry.name : ""
                textFormat: Text.PlainText
                color: pill.busy ? "#9ab0d6" : "white"
                font.family: "Raleway"
                font.pixelSize: 14
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 9
                elide: Text.ElideNone
                wrapMode: Text.NoWrap
            }
            OrvixMark { visible: parent.entry !== null && parent.entry.core === true }
          }
        }
        indicator: Text {
            x: box.width - width - 8
            anchors.verticalCenter: box.verticalCenter
            text: "\u25BE"
            color: pill.busy ? "#9ab0d6" : "white"
            font.pixelSize: 22 * 0.8
        }
        popup.height: Math.min(popup.contentItem.implicitHeight + 8, 320)
        popup.padding: 4
        popup.background: Rectangle {
            objectName: "protocolPillMenu"
            radius: 16
            color: "#13233f"
            border.color: "#304281"
            border.width: 1
        }
        delegate: ItemDelegate {
            id: entry
            required property var modelData
            required property int index
            objectName: "protocolPillItem-" + modelData.kind
            width: box.width
            enabled: modelData.kind === "protocol"
            highlighted: box.highlightedIndex === index
            // The divider is its line with 6 pixels above and below, nothing more.
            padding: modelData.kind === "divider" ? 0 : 10
            height: modelData.kind === "divider" ? 13 : implicitHeight
            background: Rectangle {
                radius: 12
                color: entry.highlighted && entry.enabled ? "#1a2f4a" : "transparent"
            }
            contentItem: Item {
                implicitHeight: entry.modelData.kind === "divider" ? 13 : column.implicitHeight
                Rectangle {
                    visible: entry.modelData.kind === "divider"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    height: 1
                    color: "#25345c"
                }
                Column {
                    id: column
                    visible: entry.modelData.kind !== "divider"
                    Text {
                        text: entry.modelData.name || ""
                        textFormat: Text.PlainText
                        color: entry.modelData.kind === "reinstall" ? "#5e6f8f" : "#789bdd"
                        font.family: "Raleway"
                        font.pixelSize: 14
                        elide: Text.ElideRight
                    }
                    OrvixMark { visible: entry.modelData.core === true }
                    Text {
                        visible: entry.modelData.ipv6Unsupported === true
                        text: I18n.t("protocol_ipv6_unsupported_badge")
                        textFormat: Text.PlainText
                        color: "#ffb454"
                        font.pixelSize: 10
                    }
                    Text {
                        visible: entry.modelData.kind === "reinstall"
                        text: I18n.t("protocol_status_reinstall_required")
                        textFormat: Text.PlainText
                        color: "#5e6f8f"
                        font.pixelSize: 11
                    }
                }
            }
        }
        onActivated: (index) => {
            const item = pill.items[index]
            if (item && item.kind === "protocol") pill.status.choose(item.wire)
            currentIndex = Qt.binding(() => pill.status.pillIndex)
        }
    }

    // The small mark under the core protocol's name.
    component OrvixMark: Rectangle {
        implicitWidth: orvixText.implicitWidth + 8
        implicitHeight: orvixText.implicitHeight + 2
        radius: 4
        color: "#1f3a6b"
        Text {
            id: orvixText
            anchors.centerIn: parent
            text: "ORVIX"
            textFormat: Text.PlainText
            color: "#8fb4ff"
            font.pixelSize: 8
            font.bold: true
        }
    }
}
