import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The sites the split rules of the running VPN blocked, the switch of their
// notices and the way to the rules. Layout only.
Rectangle {
    id: page
    objectName: "blockedSitesPage"
    color: Theme.pageBase
    required property var model

    Connections {
        target: page.model
        function onCloseRequested() { navigator.pop() }
    }

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    component Chip: Rectangle {
        property alias text: chipText.text
        property color tint: Theme.accentLight
        implicitWidth: chipText.implicitWidth + 16
        implicitHeight: chipText.implicitHeight + 6
        radius: height / 2
        color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
        Text {
            id: chipText
            anchors.centerIn: parent
            color: parent.tint
            font.bold: true
            font.pixelSize: 11
            font.family: Theme.fontFamily
        }
    }

    TolvanAppBar {
        id: bar
        width: parent.width
        leading: Component {
            PrimaryIconButton {
                objectName: "pageBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
            }
        }
        title: I18n.t("blocked_sites_title")
        actions: [
            SecondaryTextButton {
                objectName: "blocked-sites-clear"
                visible: page.model.sites.length > 0
                label: I18n.t("blocked_sites_clear")
                callback: function() { page.model.clearHistory() }
            }
        ]
    }
    Flickable {
        anchors.top: bar.bottom
        anchors.bottom: editBar.top
        width: parent.width
        contentHeight: column.implicitHeight + 32
        clip: true
        ColumnLayout {
            id: column
            width: Math.min(820, page.width - 48)
            x: (page.width - width) / 2
            y: 16
            spacing: 12
            Line { text: I18n.t("blocked_sites_intro"); color: Theme.muted }
            KitBusyIndicator { visible: page.model.loading; Layout.alignment: Qt.AlignHCenter }
            Rectangle {
                objectName: "blockedSitesEmpty"
                visible: !page.model.loading && page.model.sites.length === 0
                         && page.model.availability === "available"
                Layout.fillWidth: true
                implicitHeight: empty.implicitHeight + 32
                radius: 14
                color: "transparent"
                border.color: Theme.navyBorder
                ColumnLayout {
                    id: empty
                    x: 16; y: 16; width: parent.width - 32
                    Line { text: "⊘"; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 28 }
                    Line { text: I18n.t("blocked_sites_empty"); font.bold: true; horizontalAlignment: Text.AlignHCenter }
                    Line { text: I18n.t("blocked_sites_empty_hint"); color: Theme.muted; horizontalAlignment: Text.AlignHCenter }
                }
            }
            Line {
                id: historyLine
                objectName: "blockedSitesHistoryText"
                visible: !page.model.loading && page.model.sites.length === 0
                         && page.model.availability !== "available"
                text: page.model.historyText
                color: "#F5B94A"
            }
            NoticeImpression {
                target: historyLine
                enabled: historyLine.visible
                reason: "blocked_history_unavailable"
                severity: "warning"
                presentation: "inline"
            }
            Repeater {
                model: page.model.sites
                delegate: Rectangle {
                    required property var modelData
                    objectName: "blockedSite-" + modelData.host
                    Layout.fillWidth: true
                    implicitHeight: tile.implicitHeight + 20
                    radius: 12
                    color: Theme.navy
                    ColumnLayout {
                        id: tile
                        x: 12; y: 10; width: parent.width - 24
                        RowLayout {
                            Layout.fillWidth: true
                            Text {
                                Layout.fillWidth: true
                                text: modelData.host
                                elide: Text.ElideRight
                                color: Theme.white
                                font.bold: true
                                font.family: Theme.fontFamily
                            }
                            Text { text: modelData.time; color: Theme.muted; font.pixelSize: 12; font.family: Theme.fontFamily }
                        }
                        Text {
                            Layout.fillWidth: true
                            text: modelData.rule
                            elide: Text.ElideRight
                            color: Theme.muted
                            font.family: Theme.fontFamily
                        }
                        Row {
                            spacing: 6
                            Chip {
                                text: I18n.t(modelData.pageShown ? "blocked_sites_page_shown" : "blocked_sites_reset")
                                tint: modelData.pageShown ? Theme.accentLight : Theme.redAccent
                            }
                            Chip {
                                visible: modelData.count.length > 0
                                text: modelData.count
                                tint: Theme.muted
                            }
                        }
                    }
                }
            }
            Line { text: I18n.t("blocked_sites_https_note"); color: Theme.muted; font.pixelSize: 12 }
            RowLayout {
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    Line { text: I18n.t("blocked_sites_notify") }
                    Line { text: page.model.switchSubtitle; color: Theme.muted; font.pixelSize: 12 }
                }
                KitSwitch {
                    objectName: "blockedSitesNotify"
                    Accessible.name: I18n.t("blocked_sites_notify")
                    checked: page.model.notify
                    onToggled: page.model.setNotify(checked)
                }
            }
            SecondaryTextButton {
                visible: page.model.permissionDenied
                label: I18n.t("notifications_settings_title")
                callback: function() {}
            }
        }
    }
    PrimaryTextButton {
        id: editBar
        objectName: "blocked-sites-edit-rules"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(760, page.width - 32)
        label: I18n.t("blocked_sites_edit_rules")
        callback: function() { page.model.editRules() }
    }
}
