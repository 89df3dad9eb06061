import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// One protocol's slots, fallback ports, and the core protocol's pool and
// extra port or the tolvan protocol's masking. Going back hands the plan back.
Rectangle {
    id: page
    objectName: "protocolDetailPage"
    required property var model
    PortsTones { id: tones }
    color: tones.page
    readonly property var core: page.model.orvix

    // Every way back closes the page with the working plan.
    Connections {
        target: page.model
        function onCloseRequested() { navigator.pop() }
    }
    Keys.onBackPressed: (event) => { event.accepted = true; page.model.leave() }
    Keys.onEscapePressed: (event) => { event.accepted = true; page.model.leave() }

    TolvanAppBar {
        id: bar
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        automaticallyImplyLeading: false
        scrollTarget: list
        leading: Component {
            PrimaryIconButton {
                objectName: "detail-back"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { page.model.leave() }
            }
        }
    }

    Flickable {
        id: list
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            width: list.width - 32
            x: 16
            spacing: 14
            RowLayout {
                spacing: 14
                ProtocolBadge { kind: page.model.kind; size: 56 }
                ColumnLayout {
                    Layout.fillWidth: true
                    Text { text: page.model.name; color: "white"; font.family: "Raleway"; font.bold: true; font.pixelSize: 22 }
                    Text { Layout.fillWidth: true; text: page.model.desc; color: tones.softText; font.family: "Raleway"; font.pixelSize: 13; wrapMode: Text.Wrap }
                }
            }

            // Every kind but the core protocol: one card per slot.
            Repeater {
                model: page.model.kind === "orvix" ? [] : page.model.slotCards
                delegate: PortsCard {
                    required property var modelData
                    objectName: "slot-" + modelData.index
                    icon: "\u2693"
                    title: modelData.title
                    tag: modelData.tag
                    PortPill { slot: modelData.pill; highlighted: modelData.pill.highlighted; large: true }
                    Text { visible: modelData.range; text: I18n.t("ports_range_hint"); color: tones.muted; font.family: "Raleway"; font.pixelSize: 12 }
                    Text { visible: modelData.locked; Layout.fillWidth: true; text: I18n.t("ports_ikev2_locked"); color: tones.muted; font.family: "Raleway"; font.pixelSize: 12; wrapMode: Text.Wrap }
                    PortsOutlineButton {
                        objectName: "edit-slot-" + modelData.index
                        visible: !modelData.locked
                        icon: "\u270E"
                        text: I18n.t("ports_port_change")
                        action: function() { page.model.editSlot(modelData.index) }
                    }
                }
            }

            // The core protocol: main port, pool, extra port.
            PortsCard {
                visible: page.model.kind === "orvix"
                icon: "\u25C8"
                title: I18n.t("ports_orvix_main")
                RowLayout {
                    PortPill { visible: page.core.main !== undefined && page.core.main !== null; slot: page.core.main ? page.core.main : ({port: "", proto: ""}); large: true }
                    Text { Layout.fillWidth: true; text: I18n.t("ports_orvix_main_note"); color: tones.softText; font.family: "Raleway"; font.pixelSize: 12; wrapMode: Text.Wrap }
                }
            }
            PortsCard {
                visible: page.model.kind === "orvix"
                icon: "\u2B21"
                title: I18n.t("ports_orvix_pool_title")
                tag: page.core.only22 ? ({text: I18n.t("ports_orvix_only22_tag"), tone: "warning"})
                     : page.core.custom ? ({text: I18n.t("ports_custom"), tone: "softAccent"})
                     : ({text: I18n.t("ports_default"), tone: "positive"})
                RowLayout {
                    objectName: "orvix-port-mode"
                    spacing: 6
                    PortsChip {
                        objectName: "orvix-mode-multi"
                        text: I18n.t("ports_orvix_mode_multi")
                        selected: !page.core.only22
                        callback: function() { page.model.setMode(false) }
                    }
                    PortsChip {
                        objectName: "orvix-mode-only22"
                        text: I18n.t("ports_orvix_mode_only22")
                        selected: page.core.only22 === true
                        callback: function() { page.model.setMode(true) }
                    }
                }
                Text {
                    Layout.fillWidth: true
                    text: page.core.only22 ? I18n.t("ports_orvix_only22_body") : I18n.t("ports_orvix_pool_body")
                    color: tones.softText; font.family: "Raleway"; font.pixelSize: 12; wrapMode: Text.Wrap
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 6
                    Repeater {
                        model: page.core.chips ? page.core.chips : []
                        delegate: PortsChip {
                            required property var modelData
                            objectName: "orvix-pool-port-" + modelData.port
                            text: modelData.port + " TCP"
                            selected: modelData.selected
                            callback: function() { page.model.togglePoolPort(modelData.port) }
                        }
                    }
                }
                PortsOutlineButton {
                    objectName: "orvix-pool-all"
                    visible: page.core.custom === true
                    icon: "\u2714"
                    text: I18n.t("ports_orvix_pool_select_all")
                    action: function() { page.model.selectWholePool() }
                }
            }
            PortsCard {
                visible: page.model.kind === "orvix"
                icon: "\u21C9"
                title: I18n.t("ports_orvix_extra")
                tag: page.core.extra ? ({text: I18n.t("ports_custom"), tone: "softAccent"})
                                     : ({text: I18n.t("ports_orvix_extra_none"), tone: "muted"})
                PortPill { visible: !!page.core.extra; slot: page.core.extra ? page.core.extra : ({port: "", proto: ""}); highlighted: true; large: true }
                Text { Layout.fillWidth: true; text: I18n.t("ports_orvix_extra_body"); color: tones.softText; font.family: "Raleway"; font.pixelSize: 12; wrapMode: Text.Wrap }
                Flow {
                    visible: page.model.orvixExtraSupported
                    Layout.fillWidth: true
                    spacing: 8
                    PortsOutlineButton {
                        objectName: "edit-slot-1"
                        icon: page.core.extra ? "\u270E" : "+"
                        text: page.core.extra ? I18n.t("ports_port_change") : I18n.t("ports_orvix_extra_add")
                        action: function() { page.model.editSlot(1) }
                    }
                    PortsOutlineButton {
                        objectName: "remove-slot-1"
                        visible: !!page.core.extra
                        icon: "\u2716"
                        text: I18n.t("ports_reset_all")
                        action: function() { page.model.removeExtra() }
                    }
                }
                Text {
                    objectName: "orvix-extra-soon"
                    visible: !page.model.orvixExtraSupported
                    text: "\u25F4 " + I18n.t("ports_orvix_extra_soon")
                    color: tones.muted; font.family: "Raleway"; font.pixelSize: 12
                }
            }

            PortsCard {
                visible: page.model.fallback.length > 0
                icon: "\u2193"
                title: I18n.t("ports_fallback_title")
                Flow {
                    Layout.fillWidth: true
                    spacing: 6
                    Repeater {
                        model: page.model.fallback
                        delegate: PortPill { required property var modelData; slot: modelData }
                    }
                }
                Text { Layout.fillWidth: true; text: I18n.t("ports_fallback_body"); color: tones.softText; font.family: "Raleway"; font.pixelSize: 12; wrapMode: Text.Wrap }
            }

            PortsCard {
                visible: page.model.kind === "tolvan"
                icon: "\u2601"
                title: I18n.t("ports_mask_title")
                RowLayout {
                    objectName: "mask-state"
                    spacing: 0
                    Repeater {
                        model: [{key: "standard", text: I18n.t("ports_mask_standard")}, {key: "custom", text: I18n.t("ports_mask_custom")}]
                        delegate: Rectangle {
                            required property var modelData
                            readonly property bool marked: page.model.mask === modelData.key
                            objectName: "mask-" + modelData.key
                            implicitWidth: maskText.implicitWidth + 24
                            implicitHeight: 32
                            radius: 10
                            color: marked ? Qt.rgba(0.31, 0.48, 1, 0.28) : tones.surface
                            border.color: marked ? tones.accent : tones.outline
                            Text { id: maskText; anchors.centerIn: parent; text: modelData.text; color: marked ? "white" : tones.softText; font.family: "Raleway"; font.pixelSize: 12 }
                        }
                    }
                }
                Text { Layout.fillWidth: true; text: I18n.t("ports_mask_body"); color: tones.softText; font.family: "Raleway"; font.pixelSize: 12; wrapMode: Text.Wrap }
                Text {
                    objectName: "mask-advanced"
                    text: I18n.t("ports_mask_advanced") + "  \u203A"
                    color: tones.softAccent; font.family: "Raleway"; font.bold: true; font.pixelSize: 13
                    KitTapArea {
                        anchors.fill: parent
                        label: I18n.t("ports_mask_advanced")
                        onClicked: page.model.openAdvanced()
                    }
                }
            }

            PortsCard {
                visible: page.model.filesCard
                icon: "\u2B07"
                title: I18n.t("ports_files_title")
                Text { Layout.fillWidth: true; text: I18n.t("ports_files_body"); color: tones.softText; font.family: "Raleway"; font.pixelSize: 12; wrapMode: Text.Wrap }
            }
        }
    }
}
