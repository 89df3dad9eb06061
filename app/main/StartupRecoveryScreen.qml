import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// Shown when start-up takes too long: continue, wait again, reset the VPN
// network state or open the support page.
Rectangle {
    id: screen
    objectName: "startupRecoveryScreen"
    color: "#0b1730"

    required property var gate
    required property var texts

    Image {
        objectName: "recoveryBackground"
        anchors.fill: parent
        source: "qrc:/assets/icons/gradient_splash.png"
        fillMode: Image.PreserveAspectCrop
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true

        ColumnLayout {
            id: column
            width: Math.min(360, screen.width - 48)
            x: (screen.width - width) / 2
            y: Math.max(24, (screen.height - implicitHeight) / 2)
            spacing: 12

            Image {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Math.min(128, Math.min(screen.width, screen.height) / 3)
                Layout.preferredHeight: Layout.preferredWidth
                source: "qrc:/assets/icons/launch.png"
                fillMode: Image.PreserveAspectFit
            }
            Text {
                objectName: "startupStuckTitle"
                Layout.fillWidth: true
                text: screen.texts["startup_stuck_title"] || ""
                textFormat: Text.PlainText
                font.family: Theme.fontFamily
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: "#ffffff"
                font.pixelSize: 20
                font.bold: true
            }
            Text {
                Layout.fillWidth: true
                text: screen.texts["startup_stuck_body"] || ""
                textFormat: Text.PlainText
                font.family: Theme.fontFamily
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: "#c8d3e6"
                font.pixelSize: 14
            }
            // While a reset runs, every button is disabled.
            PrimaryTextButton {
                objectName: "startup-recovery-continue"
                Layout.fillWidth: true
                enabled: !screen.gate.resetting
                opacity: enabled ? 1 : 0.45
                label: screen.texts["continue"] || ""
                callback: function() { screen.gate.continueNow() }
            }
            SecondaryTextButton {
                objectName: "startup-recovery-retry"
                Layout.fillWidth: true
                enabled: !screen.gate.resetting
                label: screen.texts["retry"] || ""
                callback: function() { screen.gate.retry() }
            }
            SecondaryTextButton {
                objectName: "startup-recovery-reset-network"
                Layout.fillWidth: true
                enabled: !screen.gate.resetting
                label: screen.texts["startup_stuck_reset_network"] || ""
                callback: function() { screen.gate.resetNetwork() }
            }
            SecondaryTextButton {
                objectName: "startup-recovery-support"
                Layout.fillWidth: true
                enabled: !screen.gate.resetting
                label: screen.texts["vpn_provisioning_contact_support"] || ""
                callback: function() { screen.gate.openSupport() }
            }
            KitBusyIndicator {
                objectName: "startupRecoverySpinner"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
                visible: screen.gate.resetting
                running: visible
            }
        }
    }
}
