import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// A custom traffic preset: its name and its domains and networks, with the
// accepted forms spelled out.
Rectangle {
    id: page
    objectName: "customPresetPage"
    color: Theme.pageBase
    required property var model

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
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
        title: I18n.t(page.model.editing ? "location_split_edit_custom" : "location_split_custom")
    }
    Flickable {
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: column.implicitHeight + 48
        clip: true
        ColumnLayout {
            id: column
            width: Math.min(820, page.width - 48)
            x: (page.width - width) / 2
            y: 16
            spacing: 10
            PrimaryTextField {
                id: name
                objectName: "customPresetName"
                Layout.fillWidth: true
                label: I18n.t("location_split_name")
                text: page.model.initialName
                input.maximumLength: 120
            }
            Line { visible: page.model.nameError.length > 0; text: page.model.nameError; color: Theme.redAccent }
            Line { text: I18n.t("location_split_networks"); font.bold: true }
            TextArea {
                id: entries
                objectName: "customPresetEntries"
                Layout.fillWidth: true
                Layout.preferredHeight: 8 * 20
                text: page.model.initialEntries
                placeholderText: "example.com\n*.example.org\n203.0.113.7\n203.0.113.0/24\n2001:db8::/32"
                inputMethodHints: Qt.ImhNoPredictiveText
                Accessible.name: I18n.t("location_split_networks")
                color: Theme.white
                placeholderTextColor: Theme.muted
                wrapMode: TextArea.NoWrap
                background: Rectangle { color: Theme.navy; radius: 8 }
                TvFocusDecoration {
                    anchors.fill: parent
                    z: 1
                    radius: 8
                    visible: entries.activeFocus
                }
            }
            Line {
                objectName: "customPresetEntriesError"
                visible: page.model.entriesError.length > 0
                text: page.model.entriesError
                maximumLineCount: 4
                color: Theme.redAccent
            }
            Rectangle {
                objectName: "location-split-format-help"
                Layout.fillWidth: true
                implicitHeight: help.implicitHeight + 20
                radius: 10
                color: Theme.navy
                ColumnLayout {
                    id: help
                    x: 10; y: 10; width: parent.width - 20
                    Line { text: I18n.t("location_split_format_title"); font.bold: true }
                    Line { text: "example.com — " + I18n.t("location_split_format_domain") }
                    Line { text: "*.example.com — " + I18n.t("location_split_format_wildcard") }
                    Line { text: "203.0.113.7 — " + I18n.t("location_split_format_ip") }
                    Line { text: "203.0.113.0/24 · 2001:db8::/32 — " + I18n.t("location_split_format_subnet") }
                    Line { text: I18n.t("location_split_format_note"); color: Theme.muted }
                }
            }
            PrimaryTextButton {
                objectName: "customPresetSave"
                Layout.fillWidth: true
                label: I18n.t("save")
                callback: function() {
                    if (page.model.save(name.text, entries.text)) navigator.pop(true)
                }
            }
        }
    }
}
