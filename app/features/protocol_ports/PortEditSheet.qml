import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// Moves one slot: the port typed or picked, checked as it changes, and the
// fixes of a conflict. Dismissing it gives nothing back.
Popup {
    id: sheet
    objectName: "port-edit-sheet"
    property var model
    signal finished(var result)
    PortsTones { id: tones }
    readonly property var conflict: sheet.model ? sheet.model.conflict : ({})

    Connections {
        target: sheet.model
        function onCloseRequested() { sheet.close() }
    }
    parent: Overlay.overlay
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(520, parent ? parent.width : 520)
    height: Math.min(implicitHeight, parent ? parent.height * 0.94 : implicitHeight)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 20
    onClosed: { sheet.model.dismiss(); finished(undefined) }
    // The port is what the sheet asks for: its field takes the keys once it shows.
    onOpened: portField.forceActiveFocus()
    background: Rectangle { radius: 22; color: tones.card; border.color: tones.outline }

    contentItem: Flickable {
        implicitHeight: column.implicitHeight
        contentHeight: column.implicitHeight
        clip: true
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 12
            Rectangle { Layout.alignment: Qt.AlignHCenter; width: 40; height: 4; radius: 2; color: tones.outline }
            RowLayout {
                spacing: 10
                ProtocolBadge { kind: sheet.model ? sheet.model.kind : "orvix"; size: 34 }
                Text { Layout.fillWidth: true; text: sheet.model ? sheet.model.title : ""; color: "white"; font.family: "Raleway"; font.bold: true; font.pixelSize: 17; wrapMode: Text.Wrap }
            }
            RowLayout {
                spacing: 10
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 60
                    radius: 14
                    color: tones.page
                    border.width: 2
                    border.color: tones.of(sheet.model ? sheet.model.tone : "outline")
                    TextField {
                        id: portField
                        objectName: "port-field"
                        anchors.fill: parent
                        anchors.margins: 4
                        text: sheet.model ? sheet.model.text : ""
                        placeholderText: "8443"
                        maximumLength: 5
                        inputMethodHints: Qt.ImhDigitsOnly
                        validator: RegularExpressionValidator { regularExpression: /[0-9]{0,5}/ }
                        color: "white"
                        font.family: "Raleway"
                        font.bold: true
                        font.pixelSize: 26
                        background: null
                        onTextEdited: sheet.model.text = text
                        Accessible.name: sheet.model ? sheet.model.title : ""
                    }
                    TvFocusDecoration {
                        anchors.fill: parent
                        radius: parent.radius
                        visible: portField.activeFocus
                    }
                }
                Rectangle {
                    implicitWidth: protoText.implicitWidth + 20
                    implicitHeight: 36
                    radius: 10
                    color: tones.surface
                    Text { id: protoText; anchors.centerIn: parent; text: sheet.model ? sheet.model.proto : ""; color: tones.softText; font.family: "Raleway"; font.pixelSize: 12 }
                }
            }
            Text { Layout.fillWidth: true; text: I18n.t("ports_sheet_hint"); color: tones.softText; font.family: "Raleway"; font.pixelSize: 12; wrapMode: Text.Wrap }
            Text { text: I18n.t("ports_sheet_popular"); color: tones.softText; font.family: "Raleway"; font.weight: Font.DemiBold; font.pixelSize: 12 }
            Flow {
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: sheet.model ? sheet.model.popular : []
                    delegate: PortsChip {
                        required property var modelData
                        objectName: "popular-" + modelData
                        text: String(modelData)
                        selected: sheet.model && sheet.model.text.length > 0 && Number(sheet.model.text) === modelData
                        callback: function() { sheet.model.setPort(modelData) }
                    }
                }
            }
            Item {
                objectName: "sheet-status-room"
                Layout.fillWidth: true
                implicitHeight: status.implicitHeight
                // Revealed as it grows, instead of lying over the button below meanwhile.
                clip: true
                Behavior on implicitHeight { NumberAnimation { duration: 180 } }
                ColumnLayout {
                    id: status
                    objectName: "sheet-status"
                    width: parent.width
                    spacing: 8
                    PortsNotice {
                        objectName: "port-status"
                        visible: sheet.model && ["unchanged", "free", "refused"].indexOf(sheet.model.state) >= 0
                        tone: !sheet.model ? "softText" : sheet.model.state === "free" ? "positive" : sheet.model.state === "refused" ? "error" : "softText"
                        icon: !sheet.model ? "" : sheet.model.state === "free" ? "\u2713" : sheet.model.state === "refused" ? "\u2298" : "i"
                        softIsWarning: false
                        title: sheet.model && sheet.model.notice.title !== undefined ? sheet.model.notice.title : ""
                        body: sheet.model && sheet.model.notice.body !== undefined ? sheet.model.notice.body : ""
                    }
                    Rectangle {
                        objectName: "conflict-panel"
                        visible: sheet.model && sheet.model.state === "conflict"
                        Layout.fillWidth: true
                        implicitHeight: conflictColumn.implicitHeight + 24
                        radius: 16
                        color: Qt.rgba(1, 0.77, 0.42, 0.10)
                        border.color: Qt.rgba(1, 0.77, 0.42, 0.45)
                        ColumnLayout {
                            id: conflictColumn
                            anchors.fill: parent
                            anchors.margins: 12
                            spacing: 8
                            Text { Layout.fillWidth: true; text: "\u26A0 " + (sheet.conflict.headline || ""); color: tones.warning; font.family: "Raleway"; font.bold: true; font.pixelSize: 13; wrapMode: Text.Wrap }
                            RowLayout {
                                ProtocolBadge { kind: sheet.conflict.otherKind || "orvix"; size: 18 }
                                Text { objectName: "conflict-line"; Layout.fillWidth: true; text: sheet.conflict.line || ""; color: tones.softText; font.family: "Raleway"; font.pixelSize: 12; wrapMode: Text.Wrap }
                            }
                            Repeater {
                                model: sheet.conflict.options || []
                                delegate: PortsFixOption {
                                    required property var modelData
                                    objectName: "fix-" + (modelData.key === "moveOther" ? "move" : modelData.key)
                                    icon: ({swap: "\u21C4", moveOther: "\u2192", manual: "\u2328"})[modelData.key] || ""
                                    title: modelData.title
                                    body: modelData.body
                                    selected: modelData.selected
                                    action: function() { sheet.model.chooseFix(modelData.key) }
                                }
                            }
                            // Right under the manual option, the last of the repeated ones.
                            ColumnLayout {
                                visible: sheet.model !== undefined && sheet.model !== null && sheet.model.fix === "manual"
                                Layout.fillWidth: true
                                Rectangle {
                                    Layout.fillWidth: true
                                    implicitHeight: 48
                                    radius: 12
                                    color: tones.page
                                    border.color: tones.of(sheet.conflict.manualTone || "outline")
                                    RowLayout {
                                        anchors.fill: parent
                                        anchors.margins: 8
                                        ProtocolBadge { kind: sheet.conflict.otherKind || "orvix"; size: 22 }
                                        TextField {
                                            objectName: "manual-field"
                                            Layout.fillWidth: true
                                            text: sheet.model ? sheet.model.manualText : ""
                                            placeholderText: sheet.conflict.manualHint || ""
                                            maximumLength: 5
                                            inputMethodHints: Qt.ImhDigitsOnly
                                            validator: RegularExpressionValidator { regularExpression: /[0-9]{0,5}/ }
                                            color: "white"
                                            background: null
                                            onTextEdited: sheet.model.manualText = text
                                        }
                                        Text { text: sheet.conflict.otherProto || ""; color: tones.softText; font.pixelSize: 12 }
                                    }
                                }
                                Text {
                                    objectName: "manual-line"
                                    Layout.fillWidth: true
                                    text: sheet.conflict.manualLine || ""
                                    color: sheet.model && sheet.model.manualText.length > 0 ? tones.of(sheet.conflict.manualTone) : tones.muted
                                    font.family: "Raleway"; font.pixelSize: 12; wrapMode: Text.Wrap
                                }
                            }
                            PortsFixOption {
                                objectName: "fix-other"
                                visible: sheet.conflict.other !== undefined
                                icon: "\u270E"
                                title: sheet.conflict.other ? sheet.conflict.other.title : ""
                                body: sheet.conflict.other ? sheet.conflict.other.body : ""
                                selected: false
                                action: function() { sheet.model.setPort(sheet.conflict.other.port) }
                            }
                        }
                    }
                }
            }
            PortsPrimaryButton {
                objectName: "sheet-done"
                Layout.fillWidth: true
                text: I18n.t("ports_done")
                action: sheet.model && sheet.model.canSave ? function() { sheet.model.done() } : null
            }
        }
    }
}
