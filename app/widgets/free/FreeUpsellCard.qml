import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The paid plans offered to a free user: the speed they bring, the shared
// plan's price when it may be shown, and the try-shared, compare and trial
// actions (trial only while an offer exists).
Rectangle {
    id: card
    objectName: "freeUpsellCard"
    property int speedMbps: 400
    property string sharedMonth: ""
    property var trySharedAction: null
    property var compare: null
    property var trial: null
    implicitHeight: column.implicitHeight + 32
    radius: 18
    color: Theme.navy
    border.color: Theme.navyBorder

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10
        Text {
            Layout.fillWidth: true
            text: I18n.t("free_upsell_title")
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "freeUpsellSpeed"
            Layout.fillWidth: true
            text: I18n.t("free_upsell_speed", {"speed": card.speedMbps})
            textFormat: Text.PlainText
            color: "#c8d3e6"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "freeUpsellPrice"
            Layout.fillWidth: true
            visible: card.sharedMonth.length > 0
            text: I18n.t("free_upsell_shared_month", {"price": card.sharedMonth})
            textFormat: Text.PlainText
            color: "#7fd8c8"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            PrimaryTextButton {
                objectName: "free-upsell-shared"
                Layout.fillWidth: true
                Layout.preferredHeight: 44
                fontSize: 14
                label: I18n.t("free_action_try_shared")
                callback: card.trySharedAction
            }
            SecondaryTextButton {
                objectName: "free-upsell-compare"
                label: I18n.t("free_action_compare")
                callback: card.compare
            }
        }
        SecondaryTextButton {
            objectName: "free-upsell-trial"
            Layout.alignment: Qt.AlignHCenter
            visible: !!card.trial
            label: I18n.t("free_action_trial")
            callback: card.trial
        }
    }
}
