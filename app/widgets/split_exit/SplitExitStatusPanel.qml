import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// Why part of a service's traffic has lost its exit, and the numbered steps
// that may bring it back. The steps' texts and actions come from the host.
Rectangle {
    id: panel
    objectName: "split-exit-panel"
    // A SplitExitStatusPanelModel.
    required property var model
    readonly property color amber: "#ffb86b"

    implicitWidth: 420
    implicitHeight: content.implicitHeight + 32
    radius: 16
    color: Qt.alpha(amber, 0.08)
    border.width: 1
    border.color: Qt.alpha(amber, 0.40)

    // A full-width pill: filled blue when primary and usable, else dark
    // with a thin border; grey text while it cannot be pressed.
    component PillButton: TvFocusRing {
        id: pill
        property string label
        property var callback: null
        property bool primary: false
        readonly property bool usable: typeof callback === "function"
        readonly property bool filled: primary && usable
        implicitHeight: 38
        radius: height / 2
        Item {
            anchors.fill: parent
            Rectangle {
                anchors.fill: parent
                radius: height / 2
                visible: pill.filled
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: Theme.gradientStart }
                    GradientStop { position: 1; color: Theme.gradientEnd }
                }
            }
            Rectangle {
                anchors.fill: parent
                radius: height / 2
                visible: !pill.filled
                color: "#101a2c"
                border.width: 1
                border.color: Theme.navyBorder
            }
            KitButton {
                anchors.fill: parent
                callback: pill.callback
                text: pill.label
                background: Item {}
                contentItem: Text {
                    text: pill.label
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    color: pill.usable ? Theme.white : Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                }
            }
        }
    }

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }

    NoticeImpression {
        target: panel
        enabled: panel.visible
        reason: "split_exit_unavailable_panel"
        severity: "warning"
        presentation: "banner"
        serviceId: panel.model ? panel.model.serviceId : ""
        identity: [panel.model ? panel.model.exitName : ""]
    }

    ColumnLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Rectangle {
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                radius: 20
                color: Qt.alpha(panel.amber, 0.18)
                Text {
                    anchors.centerIn: parent
                    text: "☁"
                    color: panel.amber
                    font.pixelSize: 22
                    Rectangle {
                        // The cloud struck through: the exit is off.
                        anchors.centerIn: parent
                        width: 26
                        height: 2
                        rotation: -45
                        color: panel.amber
                    }
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Line {
                    objectName: "split-exit-panel-title"
                    text: I18n.t("split_exit_panel_title")
                    font.pixelSize: 15
                    font.bold: true
                }
                Line {
                    objectName: "split-exit-panel-meta"
                    text: I18n.t("split_exit_panel_meta")
                    color: panel.amber
                    font.pixelSize: 12
                }
            }
        }
        Line {
            objectName: "split-exit-panel-body"
            text: panel.model ? panel.model.body : ""
            color: "#dce6fa"
        }
        Line {
            objectName: "split-exit-steps-title"
            text: I18n.t("split_exit_steps_title").toUpperCase()
            color: Theme.muted
            font.pixelSize: 11
            font.bold: true
            font.letterSpacing: 1
        }
        Column {
            id: stepList
            Layout.fillWidth: true
            Repeater {
                model: panel.model ? panel.model.steps : []
                delegate: Item {
                    id: row
                    required property var modelData
                    objectName: "split-exit-step-" + modelData.number
                    width: stepList.width
                    height: body.height + (modelData.isLast ? 8 : 14)
                    Rectangle {
                        id: dot
                        width: 24
                        height: 24
                        radius: 12
                        color: row.modelData.number === 1 ? Theme.accentBlue : Theme.navy
                        border.width: row.modelData.number === 1 ? 0 : 1
                        border.color: Theme.navyBorder
                        Text {
                            anchors.centerIn: parent
                            text: row.modelData.number
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                            font.bold: true
                        }
                    }
                    Rectangle {
                        // Joins this step to the next one.
                        objectName: "split-exit-step-line"
                        visible: !row.modelData.isLast
                        x: dot.width / 2 - 1
                        y: dot.height + 4
                        width: 2
                        height: row.height - dot.height - 8
                        color: Theme.navyBorder
                    }
                    Column {
                        id: body
                        x: 36
                        width: row.width - 36
                        spacing: 4
                        Text {
                            width: body.width
                            text: row.modelData.title
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            font.bold: true
                        }
                        Text {
                            width: body.width
                            text: row.modelData.text
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: Theme.muted
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                        }
                        PillButton {
                            objectName: row.modelData.key
                            width: body.width
                            height: 38
                            label: row.modelData.buttonLabel
                            primary: row.modelData.primary
                            callback: row.modelData.enabled
                                      ? function() { panel.model.press(row.modelData.key) } : null
                        }
                    }
                }
            }
        }
        Line {
            objectName: "split-exit-panel-footer"
            text: I18n.t("split_exit_panel_footer")
            color: Theme.muted
            font.pixelSize: 12
        }
    }
}
