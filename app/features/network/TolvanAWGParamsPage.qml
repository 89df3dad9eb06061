import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The AmneziaWG parameters of a service's tolvan protocol: presets, eleven
// numbers, the save and the server's confirmation.
Rectangle {
    id: page
    objectName: "tolvanAwgParamsPage"
    required property var model
    color: Theme.pageBase

    // The navigator's pages sit in no page stack, so the bar implies no back.
    Keys.onBackPressed: (event) => { event.accepted = true; navigator.pop() }
    Keys.onEscapePressed: (event) => { event.accepted = true; navigator.pop() }

    component ErrorLine: Text {
        Layout.fillWidth: true
        visible: text.length > 0
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.redAccent
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }

    DialogFrame {
        id: help
        objectName: "tolvan-awg-help"
        contentItem: ColumnLayout {
            spacing: 12
            Text {
                Layout.fillWidth: true
                text: I18n.t("tolvan_awg_help_title")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
            }
            Flickable {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(helpBody.implicitHeight, 320)
                contentHeight: helpBody.implicitHeight
                clip: true
                Text {
                    id: helpBody
                    width: parent.width
                    text: I18n.t("tolvan_awg_help_body")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
            }
            PrimaryTextButton {
                objectName: "tolvan-awg-help-close"
                Layout.fillWidth: true
                label: I18n.t("ok")
                callback: function() { help.close() }
            }
        }
    }

    TolvanAppBar {
        id: bar
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        title: page.model.title
        automaticallyImplyLeading: false
        leading: Component {
            PrimaryIconButton {
                objectName: "awg-params-back"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { navigator.pop() }
            }
        }
    }
    Flickable {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: card.implicitHeight + 40
        clip: true
        Rectangle {
            id: card
            objectName: "tolvan-awg-params-section"
            x: 20
            y: 20
            width: parent.width - 40
            implicitHeight: column.implicitHeight + 28
            radius: 16
            color: Theme.navy
            border.width: 1
            border.color: Theme.navyBorder
            ColumnLayout {
                id: column
                x: 14
                y: 14
                width: parent.width - 28
                spacing: 10
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    KitIcon { name: "tune"; size: 18 }
                    Text {
                        Layout.fillWidth: true
                        text: I18n.t("tolvan_awg_params_title")
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 16
                        font.bold: true
                    }
                    PrimaryIconButton {
                        objectName: "tolvan-awg-help-button"
                        icon: "help_outline"
                        tooltip: I18n.t("tolvan_awg_help_title")
                        callback: function() { help.open() }
                    }
                }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("tolvan_awg_params_description")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
                KitBusyIndicator {
                    objectName: "tolvan-awg-loading"
                    visible: page.model.loading
                    running: visible
                    implicitWidth: 24
                    implicitHeight: 24
                }
                ColumnLayout {
                    visible: !page.model.loading && page.model.loadError.length > 0
                    Layout.fillWidth: true
                    ErrorLine { text: page.model.loadError }
                    SecondaryTextButton {
                        objectName: "tolvan-awg-retry"
                        label: I18n.t("reload")
                        callback: function() { page.model.load() }
                    }
                }
                ColumnLayout {
                    visible: !page.model.loading && page.model.editing
                    Layout.fillWidth: true
                    spacing: 10
                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        Repeater {
                            model: page.model.presets
                            delegate: KitButton {
                                id: chip
                                required property var modelData
                                readonly property bool selected: page.model.matchingPreset === modelData.key
                                objectName: "tolvan-awg-preset-" + modelData.key
                                implicitHeight: 32
                                implicitWidth: chipText.implicitWidth + 24
                                text: chip.modelData.label
                                callback: page.model.saving ? null : function() { page.model.applyPreset(chip.modelData.key) }
                                background: Rectangle {
                                    radius: 16
                                    color: chip.selected ? "#1b2f66" : "transparent"
                                    border.width: 1
                                    border.color: chip.selected ? "#9cc2ff" : Theme.navyBorder
                                }
                                contentItem: Text {
                                    id: chipText
                                    text: chip.modelData.label
                                    textFormat: Text.PlainText
                                    horizontalAlignment: Text.AlignHCenter
                                    verticalAlignment: Text.AlignVCenter
                                    color: Theme.white
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 13
                                    font.bold: chip.selected
                                }
                            }
                        }
                    }
                    // Each field under its label.
                    Flow {
                        Layout.fillWidth: true
                        spacing: 16
                        Repeater {
                            model: page.model.fields
                            delegate: Column {
                                id: cell
                                required property var modelData
                                spacing: 2
                                Text {
                                    text: cell.modelData.label
                                    textFormat: Text.PlainText
                                    color: Theme.muted
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 11
                                }
                                TextField {
                                    id: field
                                    objectName: "tolvan-awg-field-" + cell.modelData.key
                                    width: 84
                                    Accessible.name: cell.modelData.label
                                    enabled: !page.model.saving
                                    placeholderText: cell.modelData.label
                                    text: cell.modelData.text
                                    inputMethodHints: Qt.ImhDigitsOnly
                                    validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                                    color: Theme.white
                                    // The style's own light field would hide the white digits.
                                    background: Rectangle {
                                        radius: 8
                                        color: Theme.navy
                                        border.color: field.activeFocus ? "#9cc2ff" : Theme.navyBorder
                                    }
                                    onTextEdited: page.model.setField(cell.modelData.key, text)
                                    TvFocusDecoration {
                                        anchors.fill: parent
                                        z: 1
                                        radius: 8
                                        visible: field.activeFocus
                                    }
                                }
                            }
                        }
                    }
                    RowLayout {
                        objectName: "tolvan-awg-apply-status"
                        visible: page.model.applyPhase !== ""
                        spacing: 8
                        KitBusyIndicator {
                            visible: page.model.applyPhase === "applying"
                            running: visible
                            implicitWidth: 18
                            implicitHeight: 18
                        }
                        KitIcon { visible: page.model.applyPhase === "applied"; name: "check"; size: 16; color: "#4caf50" }
                        Text {
                            objectName: page.model.applyPhase === "applied" ? "tolvan-awg-applied" : "tolvan-awg-applying"
                            text: page.model.applyPhase === "applied" ? I18n.t("tolvan_awg_applied")
                                                                       : I18n.t("tolvan_awg_applying")
                            textFormat: Text.PlainText
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                        }
                    }
                    ErrorLine { objectName: "tolvan-awg-validation-error"; text: page.model.validationError }
                    ErrorLine { objectName: "tolvan-awg-save-error"; text: page.model.saveError }
                    RowLayout {
                        Layout.fillWidth: true
                        Item { Layout.fillWidth: true }
                        KitBusyIndicator {
                            visible: page.model.saving
                            running: visible
                            implicitWidth: 24
                            implicitHeight: 24
                        }
                        PrimaryTextButton {
                            objectName: "tolvan-awg-save-button"
                            visible: !page.model.saving
                            label: I18n.t("save")
                            callback: function() { page.model.save() }
                        }
                    }
                }
            }
        }
    }
}
