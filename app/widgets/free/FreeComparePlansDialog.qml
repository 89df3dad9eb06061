import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The free plan beside the paid ones; closes with "personal" or "shared".
DialogFrame {
    id: dialog
    objectName: "freeComparePlansDialog"
    property var limits: ({})

    contentItem: ColumnLayout {
        objectName: "freeComparePlansDialog"
        spacing: 14
        Text {
            Layout.fillWidth: true
            text: I18n.t("free_compare_title")
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.weight: 600
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        Text {
            Layout.fillWidth: true
            text: I18n.t("free_compare_body")
            textFormat: Text.PlainText
            color: "#c8d3e6"
            font.family: Theme.fontFamily
            font.pixelSize: 14
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        PrimaryTextButton {
            objectName: "free_pre_offer_personal_cta"
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            label: I18n.t("free_pre_offer_personal_cta")
            callback: function() { dialog.choose("personal") }
        }
        PrimaryTextButton {
            objectName: "free_action_try_shared"
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            label: I18n.t("free_action_try_shared")
            callback: function() { dialog.choose("shared") }
        }
    }
}
