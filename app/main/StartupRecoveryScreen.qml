import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Shown when start-up takes too long: continue, wait again, reset the VPN
// network state or open the support page.
Rectangle {
    id: screen
    objectName: "startupRecoveryScreen"
    color: "#0b1730"

    required property var gate
    required property var texts

    Image {
        anchors.fill: parent
        source: "qrc:/assets/icons/gradient_splash.png"
        fillMode: Image.Stretch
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
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: "#c8d3e6"
                font.pixelSize: 14
            }
            Button {
                objectName: "startup-recovery-continue"
                Layout.fillWidth: true
                highlighted: true
                enabled: !screen.gate.resetting
                text: screen.texts["continue"] || ""
                onClicked: screen.gate.continueNow()
            }
            Button {
                objectName: "startup-recovery-retry"
                Layout.fillWidth: true
                enabled: !screen.gate.resetting
                text: screen.texts["retry"] || ""
                onClicked: screen.gate.retry()
            }
            Button {
                objectName: "startup-recovery-reset-network"
                Layout.fillWidth: true
                enabled: !screen.gate.resetting
                text: screen.texts["startup_stuck_reset_network"] || ""
                onClicked: screen.gate.resetNetwork()
            }
            Button {
                objectName: "startup-recovery-support"
                Layout.fillWidth: true
                enabled: !screen.gate.resetting
                text: screen.texts["vpn_provisioning_contact_support"] || ""
                onClicked: screen.gate.openSupport()
            }
            BusyIndicator {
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
