import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The TV layouts' protocol list: automatic, or one fixed protocol. Closing
// answers the choice (see tv_protocol_page.h).
Rectangle {
    id: page
    objectName: "tv-protocol-page"
    required property var model
    color: Theme.pageBase

    Component.onCompleted: {
        page.model.attach(page)
        Qt.callLater(page.focusFirst)
    }
    Connections {
        target: page.model
        function onDone(result) { if (page.visible) navigator.pop(result) }
    }
    function focusFirst() {
        if (!page.visible) return
        const key = page.model.initialFocus
        for (let i = 0; i < rows.count; ++i) {
            const row = rows.itemAt(i)
            if (row && row.wire === key) { row.forceActiveFocus(Qt.OtherFocusReason); return }
        }
        automaticRow.forceActiveFocus(Qt.OtherFocusReason)
    }

    // One row: a title, an optional hint below, a tick when selected.
    component ChoiceRow: TvFocusable {
        id: choice
        property string title
        property string subtitle
        property string wire
        property bool selected: false
        Layout.fillWidth: true
        implicitHeight: face.implicitHeight
        radius: 14
        label: title
        Rectangle {
            id: face
            width: choice.width
            implicitHeight: texts.implicitHeight + 28
            radius: 14
            color: choice.selected ? "#24406b" : "#13233f"
            ColumnLayout {
                id: texts
                anchors.left: parent.left
                anchors.right: tick.left
                anchors.leftMargin: 16
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Text {
                    Layout.fillWidth: true
                    text: choice.title
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    elide: Text.ElideRight
                }
                Text {
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: choice.subtitle
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
            }
            KitIcon {
                id: tick
                objectName: choice.selected ? "tv-protocol-selected" : ""
                anchors.right: parent.right
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                name: "check"
                size: 20
                visible: choice.selected
            }
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 24
            y: 16
            width: scroller.width - 48
            spacing: 12

            RowLayout {
                Layout.fillWidth: true
                PrimaryIconButton {
                    objectName: "pageBack"
                    icon: "back"
                    tooltip: I18n.t("back")
                    callback: function() { navigator.pop() }
                }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("vpn_protocol")
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 22
                    font.bold: true
                }
            }
            Rectangle {
                objectName: "tv-protocol-warning"
                Layout.fillWidth: true
                implicitHeight: warning.implicitHeight + 24
                radius: 12
                color: "transparent"
                border.color: "#30466b"
                Text {
                    id: warning
                    anchors.fill: parent
                    anchors.margins: 12
                    text: I18n.t("tv_protocol_switch_warning")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
            }
            ChoiceRow {
                id: automaticRow
                objectName: "tv-protocol-auto"
                wire: "auto"
                title: I18n.t("tv_protocol_automatic")
                subtitle: page.model.automaticHint
                selected: page.model.automatic
                callback: function() { page.model.choose("") }
            }
            Text {
                Layout.topMargin: 8
                text: I18n.t("tv_protocol_manual_section")
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.bold: true
            }
            Repeater {
                id: rows
                model: page.model.rows
                delegate: ChoiceRow {
                    required property var modelData
                    objectName: "tv-protocol-" + modelData.wire
                    wire: modelData.wire
                    title: modelData.label
                    label: modelData.title
                    selected: modelData.selected
                    callback: function() { page.model.choose(modelData.wire) }
                }
            }
        }
    }
}
