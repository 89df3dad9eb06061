import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The free plan beside the paid ones; closes with "personal" or "shared",
// or with nothing from its close button.
DialogFrame {
    id: dialog
    objectName: "free-compare-plans-dialog"
    property var rows: []
    width: Math.min(parent ? parent.width - 32 : 320, 480)
    height: Math.min(parent ? parent.height - 48 : 640, content.implicitHeight + topPadding + bottomPadding)
    padding: 16

    contentItem: Flickable {
        // The popup is no item: tests and the UI map find its content by this name.
        objectName: "free-compare-plans-dialog"
        clip: true
        contentWidth: width
        contentHeight: content.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: content
            width: parent.width
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("free_compare_title")
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 20
                    font.weight: 600
                    wrapMode: Text.Wrap
                }
                CardCloseButton {
                    key: "free-compare-dialog-close"
                    callback: function() { dialog.choose(undefined) }
                }
            }
            FreeTariffComparison {
                Layout.fillWidth: true
                Layout.topMargin: 12
                rows: dialog.rows
            }
            FreeOutlineAction {
                objectName: "free-compare-dialog-personal"
                Layout.fillWidth: true
                Layout.topMargin: 16
                filled: true
                label: I18n.t("free_pre_offer_personal_cta")
                callback: function() { dialog.choose("personal") }
            }
            FreeOutlineAction {
                objectName: "free-compare-dialog-shared"
                Layout.fillWidth: true
                Layout.topMargin: 10
                foreground: "#FFFFFF"
                label: I18n.t("free_action_try_shared")
                callback: function() { dialog.choose("shared") }
            }
        }
    }
}
