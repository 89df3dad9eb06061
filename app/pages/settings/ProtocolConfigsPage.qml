import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// A service's client configuration files, protocol by protocol: saved
// through the save dialog, or copied and opened in another VPN client.
Rectangle {
    id: page
    objectName: "protocol-configs-page"
    required property var model
    color: Theme.pageBase
    Component.onCompleted: page.model.start()

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    // Copy, and open in the client registered for a share link's scheme.
    component ConfigImportActions: ColumnLayout {
        id: actions
        property string text
        property bool copied: false
        onTextChanged: copied = false
        spacing: 6
        Line { text: I18n.t("config_import_hint"); font.pixelSize: 12 }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            SecondaryTextButton {
                objectName: "copy-vpn-config"
                label: actions.copied ? I18n.t("config_copied") : I18n.t("config_copy")
                callback: function() { if (page.model.copyConfig(actions.text)) actions.copied = true }
            }
            SecondaryTextButton {
                objectName: "open-vpn-config"
                visible: page.model.isShareLink(actions.text)
                label: I18n.t("config_open_client")
                callback: function() { page.model.openConfigLink(actions.text) }
            }
        }
    }
    component Card: Rectangle {
        default property alias content: cardColumn.data
        Layout.fillWidth: true
        implicitHeight: cardColumn.implicitHeight + 28
        radius: 16
        color: Theme.navy
        border.width: 1
        border.color: Theme.navyBorder
        ColumnLayout {
            id: cardColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 14
            spacing: 8
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: body.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            x: 20
            y: 16
            width: scroller.width - 40
            spacing: 12

            PageHead { title: I18n.t("protocol_config_files") }
            Line { text: page.model.description }
            IpFamilySection {
                visible: page.model.ipFamily !== null && !page.model.ipFamily.hidden
                Layout.fillWidth: true
                section: page.model.ipFamily
            }
            Card {
                objectName: "shared-orvix-device-info"
                visible: page.model.shared
                Text {
                    text: "TolvanVPN ORVIX"
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.bold: true
                }
                Line { text: I18n.t("shared_vpn_device_profile") }
            }
            Line {
                objectName: "protocol-files-preparing"
                visible: page.model.preparing
                horizontalAlignment: Text.AlignHCenter
                text: I18n.t("protocol_files_preparing")
            }
            Repeater {
                model: page.model.cards
                delegate: Card {
                    id: card
                    required property var modelData
                    objectName: "protocol-files-" + modelData.id
                    RowLayout {
                        spacing: 8
                        KitIcon { name: "dns"; size: 18 }
                        Text {
                            Layout.fillWidth: true
                            text: card.modelData.title
                            textFormat: Text.PlainText
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 16
                            font.bold: true
                        }
                    }
                    Line {
                        objectName: "protocol-status-" + card.modelData.id
                        text: card.modelData.ready ? I18n.t("protocol_connect_in_app")
                                                   : I18n.t("protocol_external_client")
                        color: card.modelData.ready ? "#4caf50" : Theme.muted
                    }
                    RowLayout {
                        visible: card.modelData.filesButton
                        spacing: 8
                        PrimaryLoading { size: 18; visible: card.modelData.loading }
                        SecondaryTextButton {
                            objectName: "load-files-" + card.modelData.id
                            enabled: !page.model.loadingAny
                            label: I18n.t("protocol_show_files")
                            callback: function() { page.model.loadFiles(card.modelData.id) }
                        }
                    }
                    Repeater {
                        model: card.modelData.files
                        delegate: ColumnLayout {
                            id: fileRow
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 4
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 10
                                KitIcon { name: "inbox"; size: 16; color: Theme.muted }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 0
                                    Text {
                                        text: fileRow.modelData.label
                                        textFormat: Text.PlainText
                                        color: Theme.white
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 14
                                    }
                                    Line { text: fileRow.modelData.subtitle; font.pixelSize: 11 }
                                }
                                PrimaryLoading { size: 18; visible: fileRow.modelData.exporting }
                                PrimaryIconButton {
                                    objectName: "download-" + fileRow.modelData.key
                                    visible: !fileRow.modelData.exporting
                                    enabled: !page.model.exportingAny
                                    icon: "arrow_down"
                                    tooltip: I18n.t("download_artifacts")
                                    callback: function() { page.model.exportFile(fileRow.modelData.key) }
                                }
                            }
                            ConfigImportActions {
                                objectName: "config-import-" + card.modelData.id + "-" + fileRow.modelData.kind
                                visible: fileRow.modelData.importText !== ""
                                Layout.fillWidth: true
                                text: fileRow.modelData.importText
                            }
                        }
                    }
                }
            }
            Repeater {
                model: page.model.reinstallCards
                delegate: Card {
                    id: reinstall
                    required property var modelData
                    objectName: "protocol-reinstall-" + modelData.id
                    opacity: 0.55
                    RowLayout {
                        spacing: 8
                        KitIcon { name: "lock"; size: 16 }
                        Text {
                            Layout.fillWidth: true
                            text: reinstall.modelData.title
                            textFormat: Text.PlainText
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 15
                            font.bold: true
                        }
                    }
                    Line { text: I18n.t("protocol_status_reinstall_required") }
                }
            }
        }
    }
}
