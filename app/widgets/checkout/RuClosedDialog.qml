import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The dialog of a location closed to users from Russia: its alternatives,
// going ahead anyway, or cancel. Its state (a RuClosedDialogState) holds the
// rows and the choice; a tap outside or Escape cancel.
DialogFrame {
    id: dialog
    property RuClosedDialogState dialogState

    width: Math.min(parent ? parent.width - 48 : 320, 440)
    onClosed: if (dialogState && !dialogState.finished) dialogState.cancel()

    Connections {
        target: dialog.dialogState
        function onClosed() { dialog.close() }
    }

    contentItem: ColumnLayout {
        id: body
        objectName: "ru-closed-dialog"
        spacing: 12

        NoticeImpression {
            target: body
            reason: "location_not_open_from_russia"
            severity: "warning"
            presentation: "dialog"
            identity: ["location_not_open_from_russia"]
        }

        Text {
            objectName: "ru-closed-title"
            Layout.fillWidth: true
            text: I18n.t("ru_closed_title")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.weight: 700
        }
        Text {
            objectName: "ru-closed-text"
            Layout.fillWidth: true
            text: dialog.dialogState ? dialog.dialogState.text : ""
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: dialog.dialogState ? dialog.dialogState.rows : []
                TvFocusRing {
                    id: row
                    required property var modelData
                    required property int index
                    objectName: modelData.key
                    Layout.fillWidth: true
                    implicitHeight: 56
                    radius: 12

                    KitButton {
                        id: rowControl
                        objectName: row.modelData.key + "-control"
                        anchors.fill: parent
                        enabled: row.modelData.tappable
                        text: row.modelData.label
                        callback: function() { dialog.dialogState.choose(row.index) }
                        background: Rectangle {
                            radius: 12
                            color: rowControl.down ? "#1affffff" : "#0dffffff"
                            border.width: 1
                            border.color: Theme.outline
                        }
                        contentItem: RowLayout {
                            spacing: 12
                            Rectangle {
                                visible: row.modelData.flag.length > 0
                                implicitWidth: 26
                                implicitHeight: 26
                                radius: 13
                                color: Theme.accentBlue
                                Text {
                                    anchors.centerIn: parent
                                    text: row.modelData.flag
                                    textFormat: Text.PlainText
                                    color: Theme.white
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 10
                                    font.weight: 700
                                }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Text {
                                    Layout.fillWidth: true
                                    text: row.modelData.label
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    color: Theme.white
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 15
                                    font.weight: 600
                                }
                                Text {
                                    Layout.fillWidth: true
                                    text: I18n.t("location_ru_ok")
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    color: "#4caf50"
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 12
                                }
                            }
                            KitIcon {
                                objectName: row.modelData.key + "-chevron"
                                visible: row.modelData.tappable
                                name: "chevron"
                                size: 18
                                color: Theme.muted
                            }
                        }
                    }
                }
            }
        }
        UnderTextButton {
            visible: dialog.dialogState !== null && dialog.dialogState.hasAlternatives
            objectName: visible ? "ru-closed-anyway" : ""
            Layout.alignment: Qt.AlignHCenter
            label: I18n.t("ru_closed_anyway")
            callback: function() { dialog.dialogState.anyway() }
        }
        PrimaryTextButton {
            visible: dialog.dialogState !== null && !dialog.dialogState.hasAlternatives
            objectName: visible ? "ru-closed-anyway" : ""
            Layout.fillWidth: true
            implicitHeight: 48
            fontSize: 15
            label: I18n.t("ru_closed_anyway")
            callback: function() { dialog.dialogState.anyway() }
        }
        SecondaryTextButton {
            objectName: "ru-closed-cancel"
            Layout.alignment: Qt.AlignHCenter
            label: I18n.t("cancel")
            callback: function() { dialog.dialogState.cancel() }
        }
    }
}
