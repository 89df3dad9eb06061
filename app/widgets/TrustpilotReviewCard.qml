import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// An invitation to review the service: the button opens its public review
// profile; when that fails, a short message says so.
Rectangle {
    id: card
    objectName: "trustpilotReviewCard"
    property string title
    property string body
    property string buttonLabel
    property string failureMessage

    width: 320
    implicitHeight: column.implicitHeight + 36
    radius: 18
    color: Theme.navy
    border.width: 1
    border.color: Theme.navyBorder

    TrustpilotReviewCardState {
        id: cardState
        onFailed: snack.show(card.failureMessage)
    }
    ColumnLayout {
        id: column
        x: 18
        y: 18
        width: parent.width - 36
        spacing: 10
        Text {
            Layout.fillWidth: true
            text: card.title
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.weight: 600
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            text: card.body
            textFormat: Text.PlainText
            color: "#c8d3e6"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            lineHeight: 1.4
            wrapMode: Text.Wrap
        }
        TvFocusRing {
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            radius: 22
            KitButton {
                id: openButton
                objectName: "trustpilotOpen"
                anchors.fill: parent
                Accessible.name: card.buttonLabel
                callback: function() { cardState.open() }
                background: Rectangle {
                    radius: 22
                    color: openButton.down ? "#1affffff" : "transparent"
                    border.width: 1
                    border.color: Theme.accentLight
                }
                contentItem: Row {
                    spacing: 8
                    leftPadding: Math.max(0, (openButton.width - implicitWidth) / 2)
                    KitIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "open_in_new"
                        size: 16
                        color: Theme.accentLight
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: card.buttonLabel
                        textFormat: Text.PlainText
                        color: Theme.accentLight
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        font.weight: 600
                    }
                }
            }
        }
    }
    SnackBar {
        id: snack
    }
}
