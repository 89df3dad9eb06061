import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The suspended and stopped services further down the sheet: one row per
// service with its price, status, restore deadline and actions.
Column {
    id: section
    property var rows: []
    property bool busy: false
    property bool deleteNote: false
    property var retry: null
    property var renew: null      // takes the service id
    property var remove: null     // takes the service id
    property var openHistory: null
    spacing: 10
    visible: rows.length > 0
    height: visible ? implicitHeight : 0

    RowLayout {
        width: section.width
        Text {
            objectName: "suspended-section-title"
            Layout.fillWidth: true
            text: (I18n.strings["suspended_section_title"] || "suspended_section_title")
                  + " · " + section.rows.length
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 15
            font.bold: true
        }
        UnderTextButton {
            objectName: "suspended-section-history"
            label: I18n.strings["service_history_open"] || "service_history_open"
            callback: section.openHistory
        }
    }
    Repeater {
        model: section.rows
        delegate: Rectangle {
            id: row
            required property var modelData
            objectName: "suspended-row-" + modelData.id
            width: section.width
            height: rowColumn.implicitHeight + 24
            radius: 16
            color: "#13233f"
            border.color: "#2b3d5d"
            ColumnLayout {
                id: rowColumn
                anchors.fill: parent
                anchors.margins: 12
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        Layout.fillWidth: true
                        text: row.modelData.title
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                        font.bold: true
                    }
                    Text {
                        objectName: "suspended-price-" + row.modelData.id
                        visible: row.modelData.price.length > 0
                        text: row.modelData.price
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                }
                Text {
                    visible: text.length > 0
                    text: row.modelData.sub
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
                RowLayout {
                    objectName: "suspended-status-" + row.modelData.id
                    spacing: 6
                    KitIcon {
                        name: row.modelData.restoring ? "check" : "clock"
                        size: 14
                        color: row.modelData.restoring ? "#78d6a2" : "#ffb86b"
                    }
                    Text {
                        text: row.modelData.status
                        textFormat: Text.PlainText
                        color: row.modelData.restoring ? "#78d6a2" : "#ffb86b"
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                }
                Text {
                    visible: text.length > 0
                    text: row.modelData.restoreLine
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
                RowLayout {
                    spacing: 8
                    SecondaryTextButton {
                        objectName: "suspended-reload-" + row.modelData.id
                        visible: row.modelData.restoring
                        label: I18n.strings["renewal_refresh"] || "renewal_refresh"
                        implicitHeight: 36
                        callback: section.busy ? null : section.retry
                    }
                    PrimaryTextButton {
                        objectName: "suspended-renew-" + row.modelData.id
                        // Shown only where a renewal has a page to open.
                        visible: !row.modelData.restoring && !!section.renew
                        label: I18n.strings["suspended_renew"] || "suspended_renew"
                        implicitWidth: 140
                        implicitHeight: 40
                        callback: section.renew ? function() { section.renew(row.modelData.id) } : null
                    }
                    UnderTextButton {
                        objectName: "suspended-delete-" + row.modelData.id
                        visible: !row.modelData.restoring
                        enabled: row.modelData.canDelete && !section.busy && !!section.remove
                        label: I18n.strings["suspended_delete"] || "suspended_delete"
                        callback: enabled ? function() { section.remove(row.modelData.id) } : null
                    }
                }
            }
        }
    }
    Text {
        objectName: "suspended-delete-note"
        visible: section.deleteNote
        width: section.width
        wrapMode: Text.Wrap
        text: I18n.strings["suspended_delete_unavailable"] || "suspended_delete_unavailable"
        textFormat: Text.PlainText
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
}
