import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The connection check: the four steps as they are decided, then the
// verdict, the advice, the exit address, the actions and the report.
Rectangle {
    id: page
    objectName: "ConnectionCheckPage"
    required property var model
    readonly property var result: model ? model.result : ({})
    readonly property bool hasResult: !!result.verdict
    color: Theme.pageBase

    TolvanAppBar {
        id: bar
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        scrollTarget: list
        title: I18n.t("connection_check")
        // The navigator's pages have no stack to imply a back button from.
        leading: Component {
            PrimaryIconButton {
                objectName: "connection-check-back"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { if (page.model) page.model.back() }
            }
        }
    }

    Flickable {
        id: list
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            x: 16
            width: list.width - 32
            spacing: 12

            Rectangle {
                objectName: "connection-check-steps"
                Layout.fillWidth: true
                implicitHeight: stepsColumn.implicitHeight + 24
                radius: 16
                color: Theme.navy
                border.width: 1
                border.color: Theme.navyBorder
                ColumnLayout {
                    id: stepsColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 12
                    spacing: 10
                    Repeater {
                        model: page.model ? page.model.steps : []
                        RowLayout {
                            objectName: "connection-check-step-" + modelData.step
                            Layout.fillWidth: true
                            spacing: 10
                            Item {
                                implicitWidth: 22
                                implicitHeight: 22
                                KitBusyIndicator {
                                    anchors.fill: parent
                                    visible: modelData.mark === "running"
                                    running: visible
                                }
                                Text {
                                    anchors.centerIn: parent
                                    visible: modelData.mark !== "running"
                                    text: ({ dash: "\u2013", passed: "\u2714", failed: "\u2715",
                                             skipped: "\u2296" })[modelData.mark] || ""
                                    color: ({ passed: "#6fd39b", failed: "#f06b6b" })[modelData.mark] || Theme.muted
                                    font.pixelSize: 18
                                    font.bold: true
                                }
                            }
                            Text {
                                Layout.fillWidth: true
                                text: modelData.title
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: modelData.mark === "skipped" ? Theme.muted : Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                            }
                            Text {
                                visible: modelData.note !== ""
                                text: modelData.note
                                textFormat: Text.PlainText
                                color: Theme.muted
                                font.family: Theme.fontFamily
                                font.pixelSize: 12
                            }
                        }
                    }
                }
            }

            Text {
                objectName: "connection-check-running"
                visible: page.model && page.model.running
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: I18n.t("connection_check_running")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }

            ColumnLayout {
                visible: page.hasResult
                Layout.fillWidth: true
                spacing: 12
                Text {
                    objectName: "connection-check-verdict"
                    Layout.fillWidth: true
                    text: page.result.title || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 18
                    font.bold: true
                }
                Text {
                    objectName: "connection-check-local-recovery"
                    visible: !!page.result.recovery
                    Layout.fillWidth: true
                    text: page.result.recovery || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: "#f2c94c"
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                Text {
                    objectName: "connection-check-advice"
                    visible: !!page.result.advice
                    Layout.fillWidth: true
                    text: page.result.advice || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: "#c5d1ea"
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                Text {
                    objectName: "connection-check-exit-ip"
                    visible: !!page.result.exitIp
                    Layout.fillWidth: true
                    text: page.result.exitIp || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: "#8fa6d1"
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
                PrimaryTextButton {
                    objectName: "connection-check-autofix"
                    visible: !!page.result.autofix
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 320
                    implicitHeight: 56
                    label: I18n.t("autofix_fix_automatically")
                    callback: function() { page.model.autofix() }
                }
                PrimaryTextButton {
                    objectName: page.result.adviceButton ? page.result.adviceButton.key : ""
                    visible: !!page.result.adviceButton
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 320
                    implicitHeight: 56
                    label: page.result.adviceButton ? page.result.adviceButton.label : ""
                    callback: function() { page.model.advice() }
                }
                PrimaryTextButton {
                    objectName: "connection-check-support"
                    visible: !!page.result.supportMain
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 320
                    implicitHeight: 56
                    label: I18n.t("connection_check_send_to_support")
                    callback: function() { page.model.sendToSupport() }
                }
                // Nothing is broken: asking support stays at hand, not in front.
                SecondaryTextButton {
                    objectName: "connection-check-support-link"
                    visible: !page.result.supportMain
                    Layout.alignment: Qt.AlignHCenter
                    label: I18n.t("connection_check_send_to_support")
                    callback: function() { page.model.sendToSupport() }
                }
                SecondaryTextButton {
                    objectName: "connection-check-copy"
                    Layout.alignment: Qt.AlignHCenter
                    label: I18n.t(page.model && page.model.copied ? "connection_check_copied"
                                                                  : "connection_check_copy")
                    callback: function() { page.model.copy() }
                }
                SecondaryTextButton {
                    objectName: "connection-check-repeat"
                    Layout.alignment: Qt.AlignHCenter
                    label: I18n.t("connection_check_repeat")
                    callback: function() { page.model.run() }
                }
                SecondaryTextButton {
                    objectName: "connection-check-show-report"
                    Layout.alignment: Qt.AlignHCenter
                    label: I18n.t(page.model && page.model.reportShown ? "connection_check_hide_report"
                                                                       : "connection_check_show_report")
                    callback: function() { page.model.toggleReport() }
                }
                // The report as small selectable text, set apart in a card
                // of its own under the actions it belongs to.
                Rectangle {
                    objectName: "connection-check-report-card"
                    visible: page.model ? page.model.reportShown : false
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    implicitHeight: report.implicitHeight + 24
                    radius: 12
                    color: Theme.navy
                    border.width: 1
                    border.color: Theme.navyBorder
                    TextEdit {
                        id: report
                        objectName: "connection-check-report"
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 12
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        text: page.result.report || ""
                        color: "#8fa6d1"
                        font.family: "monospace"
                        font.pixelSize: 11
                    }
                }
            }
        }
    }
}
