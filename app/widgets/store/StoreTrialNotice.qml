import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The terms under a store offer, from its StoreTrialNoticeState.
Rectangle {
    id: card
    property StoreTrialNoticeState noticeState

    objectName: "store-trial-notice"
    implicitHeight: column.implicitHeight + 28
    radius: 14
    color: Theme.navy
    border.color: Theme.navyBorder
    border.width: 1

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 14
        spacing: 8
        RowLayout {
            objectName: "store-trial-title"
            visible: card.noticeState && card.noticeState.trialShown
            spacing: 8
            KitIcon { name: "gift"; size: 20; color: Theme.accentLight }
            Text {
                Layout.fillWidth: true
                text: card.noticeState ? card.noticeState.trialTitle : ""
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.weight: 700
            }
        }
        Text {
            objectName: "store-trial-price"
            Layout.fillWidth: true
            text: card.noticeState ? card.noticeState.priceLine : ""
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        Text {
            objectName: "store-trial-disclosure"
            Layout.fillWidth: true
            text: card.noticeState ? card.noticeState.disclosure : ""
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
        SecondaryTextButton {
            objectName: "store-manage-subscription"
            label: card.noticeState ? card.noticeState.manageText : ""
            callback: function() { card.noticeState.manage() }
        }
    }
}
