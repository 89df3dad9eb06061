import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The protocols and ports of one service: status, the protocols by section,
// and the pending bar that opens the review.
Rectangle {
    id: page
    objectName: "protocolPortsPage"
    required property var model
    PortsTones { id: tones }
    color: tones.page

    Connections {
        target: page.model
        function onScrollToTop() { scrollAnim.restart() }
    }
    NumberAnimation {
        id: scrollAnim
        target: list
        property: "contentY"
        to: 0
        duration: 300
        easing.type: Easing.OutCubic
    }

    // The navigator's pages sit in no page stack, so the bar implies no back.
    Keys.onBackPressed: (event) => { event.accepted = true; navigator.pop() }
    Keys.onEscapePressed: (event) => { event.accepted = true; navigator.pop() }

    TolvanAppBar {
        id: bar
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        centerTitle: false
        scrollTarget: list
        automaticallyImplyLeading: false
        leading: Component {
            PrimaryIconButton {
                objectName: "ports-back"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { navigator.pop() }
            }
        }
        title: I18n.t("ports_title") + (page.model.locationLabel.length > 0 ? "\n" + page.model.locationLabel : "")
    }

    KitBusyIndicator {
        objectName: "ports-loading"
        anchors.centerIn: parent
        visible: page.model.loading
        running: visible
    }

    ColumnLayout {
        visible: !page.model.loading && page.model.error.length > 0
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        spacing: 12
        PortsNotice {
            objectName: page.model.unavailable ? "ports-unavailable" : "ports-load-error"
            tone: page.model.unavailable ? "softAccent" : "error"
            icon: page.model.unavailable ? "\u25F7" : "\u2601"
            title: page.model.unavailable ? I18n.t("ports_unavailable_title") : I18n.t("ports_load_error")
            body: page.model.unavailable ? I18n.t("ports_unavailable") : page.model.error
        }
        PortsOutlineButton {
            objectName: "ports-retry"
            icon: "\u21BB"
            text: I18n.t("ports_retry")
            action: function() { page.model.load() }
        }
    }

    Flickable {
        id: list
        visible: page.model.loaded
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: column.implicitHeight + (page.model.pendingCount > 0 ? 120 : 32)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            width: list.width - 32
            x: 16
            spacing: 14
            PortsNotice {
                objectName: "ports-applying"
                visible: page.model.status === "applying"
                reason: "protocol_ports_status"
                softIsWarning: false
                tone: "warning"
                spinner: true
                title: I18n.t("ports_applying")
                body: I18n.t("ports_applying_body")
                progress: page.model.progress
            }
            PortsNotice {
                objectName: "ports-done"
                visible: page.model.status === "done"
                reason: "protocol_ports_status"
                softIsWarning: false
                tone: "positive"
                icon: "\u2713"
                title: I18n.t("ports_done_title")
                body: page.model.reconnected ? I18n.t("ports_done_body") : I18n.t("ports_done_body_live")
            }
            PortsNotice {
                objectName: "ports-slow"
                visible: page.model.status === "slow"
                reason: "protocol_ports_status"
                softIsWarning: false
                tone: "softAccent"
                icon: "\u25F7"
                title: I18n.t("ports_slow_title")
                body: I18n.t("ports_slow_body")
            }
            PortsOutlineButton {
                objectName: "ports-check-again"
                visible: page.model.status === "slow"
                icon: "\u21BB"
                text: I18n.t("ports_check_again")
                action: function() { page.model.load() }
            }
            Rectangle {
                objectName: "ports-intro"
                visible: page.model.status === "idle"
                Layout.fillWidth: true
                implicitHeight: intro.implicitHeight + 28
                radius: 18
                color: tones.card
                border.color: tones.outline
                ColumnLayout {
                    id: intro
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 6
                    Text { text: I18n.t("ports_intro_title"); color: "white"; font.family: "Raleway"; font.bold: true; font.pixelSize: 16 }
                    Text { Layout.fillWidth: true; text: I18n.t("ports_intro_body"); color: tones.softText; font.family: "Raleway"; font.pixelSize: 13; wrapMode: Text.Wrap }
                    Text {
                        objectName: "ports-custom-count"
                        text: page.model.customCount > 0 ? "\u2699 " + I18n.t("ports_n_custom", {"n": page.model.customCount})
                                                         : "\u2713 " + I18n.t("ports_all_default")
                        color: page.model.customCount > 0 ? tones.softAccent : tones.positive
                        font.family: "Raleway"
                        font.pixelSize: 13
                    }
                }
            }
            Repeater {
                model: [{title: I18n.t("ports_recommended"), rows: page.model.recommended},
                        {title: I18n.t("ports_other"), rows: page.model.others}]
                delegate: ColumnLayout {
                    required property var modelData
                    visible: modelData.rows.length > 0
                    Layout.fillWidth: true
                    spacing: 8
                    Text { text: modelData.title.toUpperCase(); color: tones.softText; font.family: "Raleway"; font.weight: Font.DemiBold; font.pixelSize: 12 }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: rowsColumn.implicitHeight
                        radius: 18
                        color: tones.card
                        border.color: tones.outline
                        ColumnLayout {
                            id: rowsColumn
                            width: parent.width
                            spacing: 0
                            Repeater {
                                model: modelData.rows
                                delegate: Item {
                                    id: rowItem
                                    required property var modelData
                                    required property int index
                                    objectName: "proto-" + modelData.kind
                                    Layout.fillWidth: true
                                    implicitHeight: rowLayout.implicitHeight + 24
                                    Rectangle { visible: rowItem.index > 0; width: parent.width; height: 1; color: tones.outline }
                                    RowLayout {
                                        id: rowLayout
                                        anchors.fill: parent
                                        anchors.margins: 12
                                        spacing: 12
                                        ProtocolBadge { kind: rowItem.modelData.kind; size: 44 }
                                        ColumnLayout {
                                            Layout.fillWidth: true
                                            spacing: 4
                                            RowLayout {
                                                Text { text: rowItem.modelData.name; color: "white"; font.family: "Raleway"; font.bold: true; font.pixelSize: 15 }
                                                Rectangle { visible: rowItem.modelData.changed; width: 8; height: 8; radius: 4; color: tones.warning }
                                            }
                                            Text { Layout.fillWidth: true; text: rowItem.modelData.desc; color: tones.softText; font.family: "Raleway"; font.pixelSize: 12; elide: Text.ElideRight }
                                            Flow {
                                                Layout.fillWidth: true
                                                spacing: 6
                                                Repeater {
                                                    model: rowItem.modelData.pills
                                                    delegate: PortPill { required property var modelData; slot: modelData; highlighted: modelData.highlighted }
                                                }
                                                PortsTag { visible: rowItem.modelData.only22; text: I18n.t("ports_orvix_only22_tag"); tone: "warning" }
                                                PortsTag {
                                                    visible: rowItem.modelData.tag !== null && rowItem.modelData.tag !== undefined
                                                    text: rowItem.modelData.tag ? rowItem.modelData.tag.text : ""
                                                    tone: rowItem.modelData.tag ? rowItem.modelData.tag.tone : "muted"
                                                    busy: rowItem.modelData.tag ? rowItem.modelData.tag.busy : false
                                                }
                                            }
                                        }
                                        Text { text: "\u203A"; color: "white"; opacity: page.model.editable ? 1 : 0.3; font.pixelSize: 22 }
                                    }
                                    KitTapArea {
                                        anchors.fill: parent
                                        enabled: page.model.editable
                                        label: rowItem.modelData.name
                                        onClicked: page.model.openProtocol(rowItem.modelData.kind)
                                    }
                                }
                            }
                        }
                    }
                }
            }
            SecondaryTextButton {
                objectName: "ports-reset-all"
                visible: page.model.customCount > 0 && page.model.editable
                label: "\u21BA " + I18n.t("ports_reset_all")
                callback: function() { page.model.resetAll() }
            }
        }
    }

    Rectangle {
        objectName: "pending-bar"
        visible: page.model.loaded && page.model.pendingCount > 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.bottomMargin: 20
        height: 76
        radius: 20
        color: tones.card
        border.color: tones.outline
        RowLayout {
            anchors.fill: parent
            anchors.margins: 14
            spacing: 10
            Rectangle { width: 8; height: 8; radius: 4; color: tones.warning }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text { text: I18n.t("ports_pending_n", {"n": page.model.pendingCount}); color: "white"; font.family: "Raleway"; font.bold: true; font.pixelSize: 14 }
                Text { Layout.fillWidth: true; text: I18n.t("ports_pending_hint"); color: tones.softText; font.family: "Raleway"; font.pixelSize: 12; elide: Text.ElideRight }
            }
            PortsPrimaryButton {
                objectName: "apply"
                compact: true
                text: I18n.t("ports_apply")
                action: function() { page.model.review() }
            }
        }
    }
}
