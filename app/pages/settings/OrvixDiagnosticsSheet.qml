import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The core's journal and the core mode for its next starts. Opening reads
// the journal once; `done` follows the closing.
Popup {
    id: sheet
    objectName: "orvix-diagnostics-sheet"
    readonly property alias state: diagnostics
    signal done()

    OrvixDiagnosticsSheetState {
        id: diagnostics
        onCloseRequested: sheet.close()
    }
    onAboutToShow: diagnostics.load()
    onClosed: done()

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(parent ? parent.width : 560, 560)
    height: parent ? Math.min(implicitHeight, parent.height * 0.92) : implicitHeight
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 18
    background: Rectangle {
        radius: 22
        color: Theme.dialogBackground
        border.width: 1
        border.color: Theme.outline
    }
    Overlay.modal: Rectangle { color: "#99000000" }

    component ActionButton: KitButton {
        id: action
        property string glyph
        property string label
        implicitHeight: 44
        text: label
        background: Rectangle {
            radius: 12
            color: action.down ? "#22304f" : Theme.navy
            border.width: 1
            border.color: Theme.navyBorder
            opacity: action.enabled ? 1 : 0.45
        }
        contentItem: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            KitIcon { name: action.glyph; size: 16 }
            Text {
                text: action.label
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.bold: true
            }
            Item { Layout.fillWidth: true }
        }
    }

    contentItem: ColumnLayout {
        spacing: 12
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 40; height: 4; radius: 2
            color: "#30466B"
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            KitIcon { name: "monitor_heart"; size: 20; color: "#9cc2ff" }
            Text {
                Layout.fillWidth: true
                text: I18n.t("orvix_diagnostic")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
            }
            PrimaryIconButton {
                objectName: "orvix-diagnostics-close"
                icon: "close"
                tooltip: I18n.t("close")
                callback: function() { sheet.close() }
            }
        }
        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: body.implicitHeight
            contentHeight: body.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ColumnLayout {
                id: body
                width: scroller.width
                spacing: 12
                Rectangle {
                    objectName: "orvix-diagnostics-status"
                    Layout.fillWidth: true
                    visible: diagnostics.protocolLine !== "" || diagnostics.pool !== ""
                    implicitHeight: statusColumn.implicitHeight + 20
                    radius: 12
                    color: Theme.navy
                    border.width: 1
                    border.color: Theme.navyBorder
                    ColumnLayout {
                        id: statusColumn
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 10
                        spacing: 6
                        RowLayout {
                            visible: diagnostics.protocolLine !== ""
                            spacing: 8
                            Rectangle { width: 8; height: 8; radius: 4; color: "#4caf50" }
                            Text {
                                objectName: "orvix-diagnostics-protocol"
                                text: diagnostics.protocolLine
                                textFormat: Text.PlainText
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                                font.bold: true
                            }
                        }
                        TextEdit {
                            objectName: "orvix-diagnostics-pool"
                            Layout.fillWidth: true
                            visible: diagnostics.pool !== ""
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            text: diagnostics.pool
                            color: Theme.muted
                            font.family: "monospace"
                            font.pixelSize: 12
                        }
                    }
                }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("orvix_diagnostic_mode")
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.bold: true
                }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("orvix_force_v1_hint")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
                Repeater {
                    model: [{"mode": "auto", "label": I18n.t("orvix_mode_auto")},
                            {"mode": "u1", "label": I18n.t("orvix_mode_u1")},
                            {"mode": "u2", "label": I18n.t("orvix_mode_u2")}]
                    delegate: KitButton {
                        id: option
                        required property var modelData
                        readonly property bool chosen: diagnostics.mode === modelData.mode
                        objectName: "orvix-mode-" + modelData.mode
                        Layout.fillWidth: true
                        implicitHeight: 44
                        text: option.modelData.label
                        callback: function() { diagnostics.pick(option.modelData.mode) }
                        background: Rectangle {
                            radius: 12
                            color: option.chosen ? "#1b2f66" : Theme.navy
                            border.width: 1
                            border.color: option.chosen ? "#9cc2ff" : Theme.navyBorder
                        }
                        contentItem: RowLayout {
                            spacing: 10
                            Rectangle {
                                Layout.leftMargin: 12
                                width: 16; height: 16; radius: 8
                                color: "transparent"
                                border.width: 2
                                border.color: option.chosen ? "#9cc2ff" : Theme.muted
                                Rectangle {
                                    anchors.centerIn: parent
                                    width: 8; height: 8; radius: 4
                                    visible: option.chosen
                                    color: "#9cc2ff"
                                }
                            }
                            Text {
                                Layout.fillWidth: true
                                text: option.modelData.label
                                textFormat: Text.PlainText
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                                font.bold: option.chosen
                            }
                        }
                    }
                }
                Rectangle {
                    objectName: "orvix-diagnostics-empty"
                    Layout.fillWidth: true
                    visible: !diagnostics.hasLines
                    implicitHeight: 64
                    radius: 12
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.navyBorder
                    Text {
                        anchors.centerIn: parent
                        text: I18n.t("orvix_diagnostic_empty")
                        textFormat: Text.PlainText
                        color: Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                }
                Rectangle {
                    objectName: "orvix-diagnostics-journal"
                    Layout.fillWidth: true
                    visible: diagnostics.hasLines
                    implicitHeight: journal.implicitHeight + 12
                    radius: 12
                    color: "#0b1428"
                    border.width: 1
                    border.color: Theme.navyBorder
                    Column {
                        id: journal
                        x: 10
                        y: 6
                        width: parent.width - 20
                        Repeater {
                            model: diagnostics.entries
                            delegate: Column {
                                id: entry
                                required property var modelData
                                required property int index
                                width: journal.width
                                spacing: 3
                                Rectangle {
                                    width: parent.width
                                    height: entry.index > 0 ? 1 : 0
                                    color: Theme.navyBorder
                                }
                                TextEdit {
                                    objectName: "orvix-journal-line"
                                    width: parent.width
                                    readOnly: true
                                    selectByMouse: true
                                    wrapMode: TextEdit.Wrap
                                    textFormat: TextEdit.RichText
                                    text: (entry.modelData.time !== ""
                                           ? "<small>" + plain(entry.modelData.time) + "</small> " : "")
                                          + "<b>" + plain(entry.modelData.message) + "</b>"
                                    function plain(s) {
                                        return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                                    }
                                    color: Theme.white
                                    font.family: "monospace"
                                    font.pixelSize: 12
                                }
                                Flow {
                                    width: parent.width
                                    visible: entry.modelData.fields.length > 0
                                    spacing: 4
                                    Repeater {
                                        model: entry.modelData.fields
                                        delegate: Rectangle {
                                            required property string modelData
                                            implicitWidth: chip.implicitWidth + 10
                                            implicitHeight: chip.implicitHeight + 4
                                            radius: 6
                                            color: "#1b2f66"
                                            Text {
                                                id: chip
                                                anchors.centerIn: parent
                                                text: parent.modelData
                                                textFormat: Text.PlainText
                                                color: "#9cc2ff"
                                                font.family: "monospace"
                                                font.pixelSize: 10
                                            }
                                        }
                                    }
                                }
                                Item { width: 1; height: 3 }
                            }
                        }
                    }
                }
            }
        }
        ActionButton {
            objectName: "orvix-diagnostics-qel"
            Layout.fillWidth: true
            enabled: diagnostics.hasLines
            glyph: "chat_bubble"
            label: I18n.t("orvix_diagnostic_send_qel")
            callback: function() { diagnostics.sendToQel() }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            ActionButton {
                objectName: "orvix-diagnostics-clear"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                enabled: diagnostics.hasLines
                glyph: "delete"
                label: I18n.t("clear")
                callback: function() { diagnostics.clear() }
            }
            ActionButton {
                objectName: "orvix-diagnostics-copy"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                glyph: diagnostics.copied ? "check" : "content_copy"
                label: I18n.t("copy")
                callback: function() { diagnostics.copy() }
            }
        }
    }
}
