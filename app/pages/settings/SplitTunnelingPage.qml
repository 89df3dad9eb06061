import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// Sites and address ranges kept out of the VPN or sent through another own
// service, and the connect that puts them in force. Layout only.
Rectangle {
    id: page
    objectName: "splitTunnelingPage"
    color: Theme.pageBase
    required property var model

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }

    // The dialogs' title and choices, light on the kit's dark frame (the
    // default style's are dark).
    component DialogTitle: Line {
        Layout.bottomMargin: 4
        font.pixelSize: 18
        font.weight: 600
    }
    component Choice: RadioButton {
        id: choice
        Layout.fillWidth: true
        contentItem: Text {
            objectName: choice.objectName + "-text"
            leftPadding: choice.indicator.width + choice.spacing
            text: choice.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            verticalAlignment: Text.AlignVCenter
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
    }

    Connections {
        target: page.model
        function onSnack(text, severity, reason) { snackText.text = text; snack.open() }
    }

    TolvanAppBar {
        id: bar
        width: parent.width
        leading: Component {
            PrimaryIconButton {
                objectName: "pageBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
            }
        }
        title: I18n.t("split_tunneling")
    }
    KitBusyIndicator {
        anchors.centerIn: parent
        visible: page.model.loading
    }
    Flickable {
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        visible: !page.model.loading
        contentHeight: column.implicitHeight + 48
        clip: true
        ColumnLayout {
            id: column
            width: Math.min(820, page.width - 48)
            x: (page.width - width) / 2
            y: 16
            spacing: 12
            Line { text: I18n.t("split_tunneling"); font.pixelSize: 22; font.bold: true }
            Line { visible: page.model.block !== "shared"; text: I18n.t("split_tunnel_description") }
            Line {
                visible: page.model.block !== "shared"
                text: I18n.t("split_tunnel_fallback_note")
                color: Theme.muted
                font.pixelSize: 12
            }
            Line {
                visible: page.model.errorText.length > 0
                text: page.model.errorText
                color: Theme.redAccent
            }
            Rectangle {
                objectName: "split-shared-notice"
                visible: page.model.block === "shared"
                Layout.fillWidth: true
                implicitHeight: shared.implicitHeight + 20
                radius: 12
                color: Theme.navy
                border.color: Theme.navyBorder
                ColumnLayout {
                    id: shared
                    x: 10; y: 10; width: parent.width - 20
                    Line { text: I18n.t("split_shared_title"); font.bold: true }
                    Line { text: I18n.t("split_shared_note"); color: Theme.muted }
                }
            }
            ColumnLayout {
                visible: page.model.block === "none"
                Layout.fillWidth: true
                Line { objectName: "split-tunnel-no-service"; text: I18n.t("split_tunnel_no_service_title"); font.bold: true }
                Line { text: I18n.t("split_tunnel_no_service_body"); color: Theme.muted }
            }
            ColumnLayout {
                visible: page.model.block === "rules"
                Layout.fillWidth: true
                spacing: 10
                ColumnLayout {
                    visible: page.model.oneService
                    Layout.fillWidth: true
                    Line { text: I18n.t("split_tunnel_one_service_title"); font.bold: true }
                    Line { text: I18n.t("split_tunnel_one_service_direct"); color: Theme.muted }
                    Line { text: I18n.t("split_tunnel_one_service_needs_two"); color: Theme.muted }
                }
                Line {
                    visible: page.model.rules.length === 0
                    text: I18n.t("split_tunnel_empty_state")
                    color: Theme.muted
                }
                Repeater {
                    model: page.model.rules
                    delegate: Rectangle {
                        required property var modelData
                        objectName: "split-tunnel-rule-" + modelData.id
                        Layout.fillWidth: true
                        implicitHeight: 56
                        color: Theme.navy
                        border.color: Theme.navyBorder
                        MouseArea {
                            anchors.fill: parent
                            onClicked: ruleForm.openFor(modelData.id, modelData.target, modelData.destinationId)
                        }
                        ColumnLayout {
                            x: 12; y: 8; width: parent.width - 80
                            Line { text: modelData.target; font.bold: true }
                            Line {
                                text: modelData.destination
                                color: modelData.missing ? "#F5B94A" : Theme.muted
                                font.pixelSize: 12
                            }
                        }
                        SecondaryTextButton {
                            objectName: "split-tunnel-rule-" + modelData.id + "-delete"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            label: "✕"
                            tooltip: I18n.t("location_split_delete")
                            callback: function() { page.model.removeRule(modelData.id) }
                        }
                    }
                }
                PrimaryTextButton {
                    objectName: "split-tunnel-add-rule"
                    Layout.preferredWidth: 320
                    implicitHeight: 56
                    label: I18n.t("split_tunnel_add_rule")
                    callback: function() { ruleForm.openFor("", "", "") }
                }
                PrimaryTextButton {
                    objectName: "split-tunnel-apply-preset"
                    Layout.preferredWidth: 320
                    implicitHeight: 56
                    label: I18n.t("split_tunnel_apply_preset")
                    callback: function() { presetDialog.open() }
                }
                PrimaryTextButton {
                    objectName: "split-tunnel-connect"
                    Layout.preferredWidth: 320
                    implicitHeight: 56
                    enabled: page.model.canConnect
                    label: page.model.connecting ? I18n.t("connecting") : I18n.t("split_tunnel_connect")
                    callback: function() { page.model.connect() }
                }
                Line {
                    objectName: "split-tunnel-status"
                    visible: page.model.statusText.length > 0
                    text: page.model.statusText
                }
            }
        }
    }

    DialogFrame {
        id: ruleForm
        property string ruleId: ""
        property string destination: ""
        property string error: ""
        modal: true
        function openFor(id, target, destination) {
            ruleForm.ruleId = id
            targetField.text = target
            ruleForm.destination = destination
            ruleForm.error = ""
            ruleForm.open()
        }
        ColumnLayout {
            width: parent.width
            spacing: 10
            DialogTitle { text: I18n.t(ruleForm.ruleId.length > 0 ? "split_tunnel_edit_rule" : "split_tunnel_add_rule") }
            PrimaryTextField {
                id: targetField
                objectName: "split-tunnel-rule-target-field"
                Layout.fillWidth: true
                hint: I18n.t("split_tunnel_rule_target_hint")
            }
            Line { visible: ruleForm.error.length > 0; text: I18n.t(ruleForm.error); color: Theme.redAccent }
            Line { text: I18n.t("split_tunnel_rule_destination_label") }
            Choice {
                objectName: "split-tunnel-destination-direct"
                text: I18n.t("split_tunnel_direct")
                checked: ruleForm.destination === ""
                onClicked: ruleForm.destination = ""
            }
            Repeater {
                model: ruleForm.opened ? page.model.destinationsFor(ruleForm.ruleId) : []
                delegate: Choice {
                    required property var modelData
                    objectName: "split-tunnel-destination-" + modelData.id
                    text: modelData.label
                    checked: ruleForm.destination === modelData.id
                    onClicked: ruleForm.destination = modelData.id
                }
            }
            RowLayout {
                SecondaryTextButton { label: I18n.t("cancel"); callback: function() { ruleForm.close() } }
                SecondaryTextButton {
                    objectName: "split-tunnel-rule-save"
                    label: I18n.t("save")
                    callback: function() {
                        ruleForm.error = page.model.checkTarget(targetField.text)
                        if (ruleForm.error.length > 0) return
                        page.model.submitRule(ruleForm.ruleId, targetField.text, ruleForm.destination)
                        ruleForm.close()
                    }
                }
            }
        }
    }

    DialogFrame {
        id: presetDialog
        property string preset: "streaming"
        property string destination: ""
        modal: true
        onOpened: { presetDialog.preset = "streaming"; presetDialog.destination = "" }
        ColumnLayout {
            width: parent.width
            spacing: 10
            DialogTitle { text: I18n.t("split_tunnel_preset_dialog_title") }
            Line { text: I18n.t("split_tunnel_preset_list_label") }
            Repeater {
                model: page.model.presets()
                delegate: Choice {
                    required property var modelData
                    objectName: "split-tunnel-preset-" + modelData.id
                    text: modelData.name + " — " + modelData.description
                    checked: presetDialog.preset === modelData.id
                    onClicked: presetDialog.preset = modelData.id
                }
            }
            Line { text: I18n.t("split_tunnel_preset_disclaimer"); color: Theme.muted; font.pixelSize: 12 }
            Line { text: I18n.t("split_tunnel_rule_destination_label") }
            Choice {
                objectName: "split-tunnel-preset-destination-direct"
                text: I18n.t("split_tunnel_direct")
                checked: presetDialog.destination === ""
                onClicked: presetDialog.destination = ""
            }
            Repeater {
                model: presetDialog.opened ? page.model.destinationsFor("") : []
                delegate: Choice {
                    required property var modelData
                    objectName: "split-tunnel-preset-destination-" + modelData.id
                    text: modelData.label
                    checked: presetDialog.destination === modelData.id
                    onClicked: presetDialog.destination = modelData.id
                }
            }
            RowLayout {
                SecondaryTextButton { label: I18n.t("cancel"); callback: function() { presetDialog.close() } }
                SecondaryTextButton {
                    objectName: "split-tunnel-preset-apply"
                    label: I18n.t("split_tunnel_apply_preset")
                    callback: function() {
                        page.model.applyPresetAsync(presetDialog.preset, presetDialog.destination)
                        presetDialog.close()
                    }
                }
            }
        }
    }

    // The page's yes-or-no questions: a delete, a relay overwrite, a protocol switch.
    DialogFrame {
        id: question
        objectName: page.model.question.kind === "switch" ? "split-tunnel-protocol-switch-dialog" : "splitTunnelQuestion"
        modal: true
        visible: page.model.question.kind !== undefined
        closePolicy: Popup.NoAutoClose
        ColumnLayout {
            width: parent.width
            spacing: 10
            DialogTitle { text: page.model.question.title || "" }
            Line { text: page.model.question.body || "" }
            RowLayout {
                SecondaryTextButton {
                    objectName: "split-tunnel-protocol-switch-cancel"
                    label: I18n.t("cancel")
                    callback: function() { page.model.answer(false) }
                }
                SecondaryTextButton {
                    objectName: "split-tunnel-protocol-switch-continue"
                    label: I18n.t(page.model.question.kind === "delete" ? "delete" : "continue")
                    callback: function() { page.model.answer(true) }
                }
            }
        }
    }

    Popup {
        id: snack
        x: (page.width - width) / 2
        y: page.height - height - 24
        background: Rectangle { color: Theme.navy; radius: 8 }
        Text { id: snackText; color: Theme.white; font.family: Theme.fontFamily }
        Timer { running: snack.opened; interval: 4000; onTriggered: snack.close() }
    }
}
