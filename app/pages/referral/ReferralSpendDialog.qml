import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// Spending the referral balance: one row per VPN it can renew, and "buy" for
// a new one. It closes with the chosen id, "" for a new VPN, nothing when
// dismissed.
DialogFrame {
    id: dialog
    objectName: "referral-spend-dialog"
    // [{id, title, subtitle}]
    property var choices: []
    width: Math.min(parent ? parent.width - 48 : 360, 408)
    background: Rectangle { radius: 20; color: "#13233F"; border.width: 1; border.color: "#30466B" }

    contentItem: ColumnLayout {
        spacing: 10
        Text {
            Layout.fillWidth: true
            text: I18n.t("bonus_choose")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.weight: 600
        }
        Text {
            Layout.fillWidth: true
            visible: dialog.choices.length === 0
            text: I18n.t("bonus_empty")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#9AB0D6"
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        Repeater {
            model: dialog.choices
            delegate: Rectangle {
                required property var modelData
                objectName: "referral-spend-" + modelData.id
                Layout.fillWidth: true
                implicitHeight: 52
                radius: 12
                color: "#0E192D"
                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 2
                    Text { text: modelData.title; color: Theme.white; font.family: Theme.fontFamily; font.pixelSize: 14; elide: Text.ElideRight; Layout.fillWidth: true }
                    Text { text: modelData.subtitle; color: "#9AB0D6"; font.family: Theme.fontFamily; font.pixelSize: 11 }
                }
                KitTapArea {
                    anchors.fill: parent
                    radius: 12
                    label: modelData.title
                    onClicked: dialog.choose(modelData.id)
                }
            }
        }
        SecondaryTextButton {
            objectName: "referral-spend-buy"
            Layout.alignment: Qt.AlignRight
            label: I18n.t("bonus_buy")
            callback: function() { dialog.choose("") }
        }
    }
}
