import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The confirmation after a trial has started: back to the app, or manage
// the subscription on the web site.
Rectangle {
    id: page
    objectName: "trialActivatedPage"
    // {months, price, currency, firstCharge}; empty for a trial from the app store.
    property var offer: ({})
    color: Theme.pageBase

    TrialActivatedState { id: trial; offer: page.offer }

    Flickable {
        anchors.fill: parent
        contentHeight: Math.max(height, column.implicitHeight + 48)
        clip: true
        ColumnLayout {
            id: column
            width: Math.min(480, page.width - 32)
            x: (page.width - width) / 2
            y: Math.max(24, (page.height - implicitHeight) / 2)
            spacing: 16
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 96
                implicitHeight: 96
                radius: 48
                color: "#2278d6a2"
                border.width: 2
                border.color: "#78d6a2"
                Text { anchors.centerIn: parent; text: "✓"; color: "#78d6a2"; font.pixelSize: 48; font.bold: true }
            }
            Text {
                objectName: "trialActivatedTitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: I18n.t("trial_welcome_success")
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 24
                font.bold: true
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: I18n.t("trial_welcome_success_body")
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 15
            }
            PrimaryTextButton {
                objectName: "trial-activated-start"
                Layout.fillWidth: true
                label: I18n.t("trial_welcome_start")
                callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
            }
            UnderTextButton {
                objectName: "trial-activated-manage"
                Layout.alignment: Qt.AlignHCenter
                label: I18n.t("store_manage_subscription")
                callback: function() { trial.manage() }
            }
            Text {
                objectName: "trialActivatedCancel"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: trial.cancelText
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
    }
}
