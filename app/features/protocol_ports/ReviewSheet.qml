import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The pending changes, one line each, and the apply that sends them.
Popup {
    id: sheet
    objectName: "review-sheet"
    property var model
    signal finished(var result)
    PortsTones { id: tones }

    Connections {
        target: sheet.model
        function onCloseRequested() { sheet.close() }
    }
    parent: Overlay.overlay
    modal: true
    dim: true
    focus: true
    closePolicy: sheet.model && sheet.model.busy ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(520, parent ? parent.width : 520)
    height: Math.min(implicitHeight, parent ? parent.height * 0.94 : implicitHeight)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 20
    onClosed: { sheet.model.cancel(); finished(undefined) }
    background: Rectangle { radius: 22; color: tones.card; border.color: tones.outline }

    contentItem: Flickable {
        implicitHeight: column.implicitHeight
        contentHeight: column.implicitHeight
        clip: true
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 14
            Rectangle { Layout.alignment: Qt.AlignHCenter; width: 40; height: 4; radius: 2; color: tones.outline }
            Text { text: I18n.t("ports_review_title"); color: "white"; font.family: "Raleway"; font.bold: true; font.pixelSize: 18 }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: lines.implicitHeight
                radius: 16
                color: tones.page
                border.color: tones.outline
                ColumnLayout {
                    id: lines
                    width: parent.width
                    spacing: 0
                    Repeater {
                        model: sheet.model ? sheet.model.lines : []
                        delegate: Item {
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            implicitHeight: 56
                            Rectangle { visible: index > 0; width: parent.width; height: 1; color: tones.outline }
                            RowLayout {
                                anchors.fill: parent
                                anchors.margins: 10
                                spacing: 8
                                ProtocolBadge { kind: modelData.kind; size: 36 }
                                Text { Layout.fillWidth: true; text: modelData.name; color: "white"; font.family: "Raleway"; font.bold: true; font.pixelSize: 14; elide: Text.ElideRight }
                                Text { visible: modelData.added; text: "+"; color: tones.positive; font.pixelSize: 18 }
                                Text { visible: !modelData.added; text: modelData.from; font.strikeout: true; color: tones.muted; font.family: "Raleway"; font.pixelSize: 13 }
                                Text { visible: !modelData.added; text: modelData.removed ? "\u2212" : "\u2192"; color: tones.softText; font.pixelSize: 16 }
                                PortPill { visible: !modelData.removed; slot: modelData.to ? modelData.to : ({port: "", proto: "", fixed: false}); highlighted: true }
                            }
                        }
                    }
                }
            }
            PortsNotice {
                objectName: "review-error"
                visible: sheet.model && sheet.model.error.title !== undefined
                tone: sheet.model && sheet.model.error.waiting ? "warning" : "error"
                icon: sheet.model && sheet.model.error.waiting ? "\u25F7" : "\u2298"
                title: sheet.model && sheet.model.error.title !== undefined ? sheet.model.error.title : ""
                body: sheet.model && sheet.model.error.body !== undefined ? sheet.model.error.body : ""
            }
            Text { Layout.fillWidth: true; text: "\u21C4  " + I18n.t("ports_review_reconnect"); color: tones.softText; font.family: "Raleway"; font.pixelSize: 13; wrapMode: Text.Wrap }
            Text { Layout.fillWidth: true; text: "\u2B07  " + I18n.t("ports_review_files"); color: tones.softText; font.family: "Raleway"; font.pixelSize: 13; wrapMode: Text.Wrap }
            PortsPrimaryButton {
                objectName: "review-apply"
                Layout.fillWidth: true
                text: I18n.t("ports_review_apply", {"n": sheet.model ? sheet.model.count : 0})
                busy: sheet.model && sheet.model.busy
                action: sheet.model && !sheet.model.busy ? function() { sheet.model.apply() } : null
            }
            SecondaryTextButton {
                objectName: "review-cancel"
                Layout.alignment: Qt.AlignHCenter
                enabled: !(sheet.model && sheet.model.busy)
                label: I18n.t("ports_cancel")
                callback: function() { sheet.close() }
            }
        }
    }
}
