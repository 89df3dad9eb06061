import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The strip above the sheet's list: a progress bar while a reload runs, and
// the load-error card after a failed load of the account on screen.
Column {
    id: strip
    property bool busy: false
    property bool loadError: false
    property var retry: null
    spacing: 8

    KitProgressBar {
        width: strip.width
        visible: strip.busy && !strip.loadError
        indeterminate: true
    }
    Rectangle {
        objectName: "stopped-services-load-error"
        visible: strip.loadError
        width: strip.width
        height: visible ? errorColumn.implicitHeight + 24 : 0
        radius: 16
        color: "#13233f"
        border.color: "#2b3d5d"
        Accessible.role: Accessible.AlertMessage
        Accessible.name: I18n.strings["renewal_list_error_title"] || ""
        ColumnLayout {
            id: errorColumn
            anchors.fill: parent
            anchors.margins: 12
            spacing: 6
            RowLayout {
                spacing: 8
                KitIcon { name: "cloud_off"; size: 18; color: Theme.muted }
                Text {
                    text: I18n.strings["renewal_list_error_title"] || "renewal_list_error_title"
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.bold: true
                }
            }
            Text {
                Layout.fillWidth: true
                text: I18n.strings["renewal_list_error"] || "renewal_list_error"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            SecondaryTextButton {
                objectName: "stopped-services-retry"
                label: strip.busy ? (I18n.strings["loading"] || "loading")
                                  : (I18n.strings["retry"] || "retry")
                implicitHeight: 36
                callback: strip.busy ? null : strip.retry
            }
        }
    }
}
