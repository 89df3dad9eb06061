import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The account's location split: the entry location, where each traffic
// preset goes, the per-program routes and where the rest goes. Layout only:
// the view model holds every rule and the save.
Rectangle {
    id: page
    objectName: "locationSplitPage"
    color: Theme.pageBase
    required property var model
    readonly property color warning: "#F5B94A"
    readonly property color dangerColor: "#FF7B7B"

    Connections {
        target: page.model
        function onCloseRequested() { navigator.pop(true) }
    }

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }

    // One destination field: its chosen value, or the unchosen look.
    component Field: Rectangle {
        id: field
        property var info: ({})
        Layout.fillWidth: true
        implicitHeight: fieldColumn.implicitHeight + 20
        radius: 12
        color: Theme.navy
        border.width: info.unchosen ? 1.6 : 1
        border.color: info.unchosen ? (info.highlight ? "#FF8A9A" : page.warning) : Theme.navyBorder
        objectName: info.name || ""
        ColumnLayout {
            id: fieldColumn
            x: 12; y: 10
            width: parent.width - 24
            Line {
                text: field.info.unchosen ? I18n.t("location_split_choose_destination") : field.info.label
                color: field.info.unchosen ? (field.info.highlight ? "#FF8A9A" : page.warning)
                       : field.info.block ? page.dangerColor : Theme.white
                font.bold: !!field.info.block || !!field.info.unchosen
            }
            Line {
                visible: !!field.info.unchosen
                text: I18n.t("location_split_not_chosen")
                color: field.info.highlight ? "#FF8A9A" : page.warning
                font.pixelSize: 12
            }
            Line {
                visible: !field.info.unchosen && !!field.info.warning
                text: field.info.warning || ""
                color: page.warning
                maximumLineCount: 2
                font.pixelSize: 12
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: !!field.info.enabled
            onClicked: picker.openFor(field.info.key, field.info.id, !!field.info.searchable)
        }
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

    Flickable {
        id: flick
        anchors.top: bar.bottom
        anchors.bottom: footer.top
        width: parent.width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        visible: page.model.originCurrent
        interactive: true

        ColumnLayout {
            id: column
            width: Math.min(820, page.width - 48)
            x: (page.width - width) / 2
            y: 16
            spacing: 12
            enabled: !page.model.saving

            Line { text: I18n.t("location_split_title"); font.pixelSize: 22; font.bold: true }
            Line { text: I18n.t("location_split_intro"); color: Theme.muted }

            Line {
                text: I18n.t("location_split_entry") + " · "
                      + I18n.t(page.model.entrySet ? "location_split_enabled" : "location_split_disabled")
                font.bold: true
            }
            Field { info: page.model.entryField }

            Rectangle {
                id: missingBanner
                objectName: "split-missing-banner"
                visible: page.model.missingCount > 0
                Layout.fillWidth: true
                implicitHeight: missingColumn.implicitHeight + 20
                radius: 12
                color: "#33F5B94A"
                ColumnLayout {
                    id: missingColumn
                    x: 12; y: 10; width: parent.width - 24
                    Line { text: I18n.t("split_missing_title"); font.bold: true; color: page.warning }
                    Line { text: I18n.t("split_missing_body") }
                    NoticeImpression {
                        target: missingBanner
                        enabled: page.model.missingCount > 0
                        reason: "split_missing_exit_rules"
                        severity: "warning"
                        presentation: "banner"
                        serviceId: page.model.entryServiceId
                        identity: [page.model.missingCount]
                    }
                    SecondaryTextButton {
                        objectName: "split-missing-choose"
                        label: I18n.t("split_missing_button")
                        enabled: !page.model.saving
                        callback: function() { page.model.chooseInsteadOfMissing() }
                    }
                }
            }

            Repeater {
                model: page.model.downExitRows
                delegate: RowLayout {
                    id: exitRow
                    required property var modelData
                    objectName: "split-exit-rules-banner"
                    Layout.fillWidth: true
                    Line { text: modelData.text; color: page.warning }
                    SecondaryTextButton {
                        label: I18n.t("split_exit_card_button")
                        callback: function() { page.model.openServerSettings(modelData.serviceId) }
                    }
                    NoticeImpression {
                        target: exitRow
                        reason: "split_exit_unavailable_rules"
                        severity: "warning"
                        presentation: "banner"
                        serviceId: modelData.serviceId
                        identity: [modelData.via]
                    }
                }
            }

            Line { text: I18n.t("location_split_rules"); font.bold: true; font.pixelSize: 18 }
            Line { text: I18n.t("location_split_order"); color: Theme.muted }

            ColumnLayout {
                visible: page.model.oneReachable
                Layout.fillWidth: true
                Line { text: I18n.t("location_split_one_vpn_title"); font.bold: true }
                Line { text: I18n.t("location_split_one_vpn_direct"); color: Theme.muted }
                Line { text: I18n.t("location_split_one_vpn_needs_two"); color: Theme.muted }
            }

            Line {
                objectName: "app-routes-note"
                visible: page.model.appPresets.length > 0
                text: I18n.t("app_routes_note_windows")
                color: Theme.muted
            }
            Repeater {
                model: page.model.appPresets
                delegate: Rectangle {
                    required property var modelData
                    Layout.fillWidth: true
                    implicitHeight: appColumn.implicitHeight + 24
                    radius: 14
                    color: Theme.navy
                    ColumnLayout {
                        id: appColumn
                        x: 12; y: 12; width: parent.width - 24
                        RowLayout {
                            Layout.fillWidth: true
                            Line { text: I18n.t("app_routes_flow"); color: Theme.muted; font.pixelSize: 11 }
                            SecondaryTextButton {
                                objectName: "delete-" + modelData.id
                                label: "✕"
                                tooltip: I18n.t("location_split_delete")
                                callback: function() { page.model.deleteAppPreset(modelData.id) }
                            }
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            Line { text: modelData.name; font.bold: true }
                            SecondaryTextButton {
                                objectName: "edit-" + modelData.id
                                label: I18n.t("app_routes_edit")
                                callback: function() { page.model.editApps(modelData.id) }
                            }
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 6
                            Repeater {
                                model: modelData.chips
                                delegate: Text {
                                    required property var modelData
                                    text: modelData.label
                                    color: Theme.white
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 12
                                }
                            }
                            Text {
                                visible: modelData.more.length > 0
                                text: modelData.more
                                color: Theme.muted
                                font.pixelSize: 12
                            }
                        }
                        Field { info: modelData.field }
                    }
                }
            }

            Line {
                visible: page.model.rules.length === 0 && page.model.appPresets.length === 0
                text: I18n.t("location_split_empty")
                color: Theme.muted
            }

            Repeater {
                model: page.model.rules
                delegate: Rectangle {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    implicitHeight: ruleColumn.implicitHeight + 24
                    radius: 14
                    color: Theme.navy
                    border.color: modelData.block ? Qt.rgba(1, 0.48, 0.48, 0.45) : Theme.navyBorder
                    ColumnLayout {
                        id: ruleColumn
                        x: 12; y: 12; width: parent.width - 24
                        RowLayout {
                            Layout.fillWidth: true
                            Line {
                                text: modelData.position + "  " + I18n.t("location_split_flow")
                                color: Theme.muted
                                font.pixelSize: 11
                            }
                            SecondaryTextButton {
                                label: "↑"
                                enabled: !modelData.first
                                tooltip: I18n.t("location_split_up")
                                callback: function() { page.model.moveUp(index) }
                            }
                            SecondaryTextButton {
                                label: "↓"
                                enabled: !modelData.last
                                tooltip: I18n.t("location_split_down")
                                callback: function() { page.model.moveDown(index) }
                            }
                            SecondaryTextButton {
                                label: "✕"
                                tooltip: I18n.t("location_split_delete")
                                callback: function() { page.model.deleteRule(index) }
                            }
                        }
                        GridLayout {
                            Layout.fillWidth: true
                            columns: width > 550 ? 3 : 1
                            Line { text: modelData.name; font.bold: true }
                            Line {
                                visible: parent.columns === 3
                                Layout.fillWidth: false
                                text: "→"
                                color: modelData.block ? page.dangerColor : Theme.muted
                            }
                            Field { info: modelData.field }
                        }
                        SecondaryTextButton {
                            visible: modelData.custom
                            objectName: "edit-" + modelData.presetId
                            label: I18n.t("location_split_edit_custom")
                            callback: function() { page.model.editCustom(modelData.presetId) }
                        }
                    }
                }
            }

            Flow {
                Layout.fillWidth: true
                spacing: 8
                SecondaryTextButton {
                    objectName: "location-split-add"
                    label: I18n.t("location_split_add")
                    callback: function() { presetPicker.open() }
                }
                SecondaryTextButton {
                    objectName: "location-split-custom"
                    label: I18n.t("location_split_custom")
                    callback: function() { page.model.editCustom("") }
                }
                SecondaryTextButton {
                    objectName: "location-split-add-apps"
                    label: I18n.t("app_routes_add")
                    callback: function() { page.model.editApps("") }
                }
                SecondaryTextButton {
                    objectName: "location-split-blocked-sites"
                    visible: page.model.hasBlockRule
                    label: I18n.t("location_split_blocked_sites")
                    callback: function() { page.model.openBlockedSites() }
                }
            }

            ColumnLayout {
                visible: page.model.customLibrary.length > 0
                Layout.fillWidth: true
                Line { text: I18n.t("location_split_custom_library"); font.bold: true }
                Line { text: I18n.t("location_split_custom_library_hint"); color: Theme.muted }
                Repeater {
                    model: page.model.customLibrary
                    delegate: SecondaryTextButton {
                        required property var modelData
                        objectName: "library-" + modelData.id
                        label: modelData.name + " · " + modelData.subtitle
                        callback: function() { page.model.editCustom(modelData.id) }
                    }
                }
            }

            Line { text: I18n.t("location_split_others_title"); font.bold: true }
            Line { text: I18n.t("location_split_others"); color: Theme.muted }
            Field { info: page.model.othersField }
            Line {
                objectName: "location-split-others-direct-warning"
                visible: page.model.othersDirectWarning
                text: I18n.t("location_split_others_direct_warning")
                color: page.warning
            }
            Line { text: I18n.t("location_split_apply"); color: Theme.muted; font.pixelSize: 12 }
            Line { text: I18n.t("location_split_data"); color: Theme.muted; font.pixelSize: 12 }
        }
    }

    ColumnLayout {
        id: footer
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(760, page.width - 32)
        x: (page.width - width) / 2
        visible: page.model.originCurrent
        Rectangle {
            id: errorBox
            objectName: "locationSplitError"
            visible: page.model.showError
            Layout.fillWidth: true
            implicitHeight: errorText.implicitHeight + 20
            radius: 10
            color: "#33ff5252"
            Accessible.role: Accessible.AlertMessage
            NoticeImpression {
                target: errorBox
                enabled: page.model.showError
                reason: page.model.errorKey
                severity: "error"
                presentation: "fixed_footer"
                identity: page.model.errorIdentity
                serviceId: page.model.errorServiceId
                relevance: function() { return page.model.errorNoticeCurrent() }
            }
            Text {
                id: errorText
                x: 10; y: 10; width: parent.width - 20
                text: page.model.errorText
                wrapMode: Text.Wrap
                color: Theme.redAccent
                font.family: Theme.fontFamily
            }
        }
        PrimaryTextButton {
            objectName: "locationSplitSave"
            Layout.fillWidth: true
            implicitHeight: 52
            enabled: !page.model.saving && !page.model.reconnecting
            label: page.model.reconnecting ? I18n.t("location_split_reconnecting")
                   : page.model.connectAction ? I18n.t("location_split_connect")
                   : I18n.t("location_split_save")
            callback: function() { page.model.mainAction() }
        }
    }

    // The destination picker of one field; searchable from 8 choices on.
    Popup {
        id: picker
        objectName: "locationSplitPicker"
        property string key: ""
        property string value: ""
        property bool searchable: false
        property string query: ""
        modal: true
        width: Math.min(page.width, 600)
        height: page.height * 0.75
        x: (page.width - width) / 2
        y: page.height - height
        background: Rectangle { color: Theme.dialogBackground; radius: 24 }
        function openFor(key, value, searchable) {
            picker.key = key
            picker.value = value
            picker.searchable = searchable
            picker.query = ""
            picker.open()
        }
        ColumnLayout {
            anchors.fill: parent
            RowLayout {
                Layout.fillWidth: true
                Line { text: I18n.t("location_split_pick_destination"); font.bold: true }
                SecondaryTextButton {
                    label: I18n.t("location_split_close")
                    callback: function() { picker.close() }
                }
            }
            PrimaryTextField {
                objectName: "locationSplitSearch"
                visible: picker.searchable
                Layout.fillWidth: true
                hint: I18n.t("location_split_search_destination")
                onTextChanged: picker.query = text
            }
            ListView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: picker.opened ? page.model.searchDestinations(picker.key, picker.query) : []
                delegate: ItemDelegate {
                    id: destinationRow
                    required property var modelData
                    required property int index
                    // Tab goes down the list in its order, whenever the row was made.
                    onParentChanged: Kit.keepTabOrder(destinationRow)
                    width: ListView.view.width
                    enabled: modelData.enabled
                    highlighted: modelData.id === picker.value
                    objectName: "pick-" + modelData.id
                    // A Tab stop with the kit's ring, named by its destination.
                    focusPolicy: Qt.TabFocus
                    Accessible.name: modelData.label
                    TvFocusDecoration {
                        anchors.fill: parent
                        z: 1
                        visible: parent.visualFocus
                    }
                    // The style's own light background would hide the white names.
                    background: Rectangle {
                        color: parent.highlighted ? Qt.alpha(Theme.accentBlue, 0.30) : "transparent"
                    }
                    contentItem: ColumnLayout {
                        Line {
                            text: (modelData.id === picker.value ? "✓ " : "") + modelData.label
                            color: modelData.block ? page.dangerColor : Theme.white
                            font.bold: modelData.block
                        }
                        Line {
                            text: modelData.warning.length > 0 ? modelData.warning : modelData.hint
                            color: modelData.warning.length > 0 ? page.warning : Theme.muted
                            font.pixelSize: 12
                        }
                    }
                    onClicked: {
                        page.model.pick(picker.key, modelData.id)
                        picker.close()
                    }
                }
            }
        }
    }

    // The presets a new rule may route.
    Popup {
        id: presetPicker
        objectName: "locationSplitPresetPicker"
        property string query: ""
        modal: true
        width: Math.min(page.width, 600)
        height: page.height * 0.75
        x: (page.width - width) / 2
        y: page.height - height
        background: Rectangle { color: Theme.dialogBackground; radius: 24 }
        onOpened: { presetPicker.query = ""; presetSearch.input.forceActiveFocus() }
        ColumnLayout {
            anchors.fill: parent
            PrimaryTextField {
                id: presetSearch
                Layout.fillWidth: true
                hint: I18n.t("location_split_search")
                onTextChanged: presetPicker.query = text
            }
            ListView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: presetPicker.opened ? page.model.presetChoices(presetPicker.query) : []
                delegate: ItemDelegate {
                    id: presetRow
                    required property var modelData
                    required property int index
                    // Tab goes down the list in its order, whenever the row was made.
                    onParentChanged: Kit.keepTabOrder(presetRow)
                    width: ListView.view.width
                    enabled: modelData.enabled
                    objectName: "preset-" + modelData.id
                    // A Tab stop with the kit's ring, named by its preset.
                    focusPolicy: Qt.TabFocus
                    Accessible.name: modelData.name
                    TvFocusDecoration {
                        anchors.fill: parent
                        z: 1
                        visible: parent.visualFocus
                    }
                    background: Rectangle { color: "transparent" }
                    contentItem: ColumnLayout {
                        Line { text: modelData.name; font.bold: true }
                        Line { text: modelData.subtitle; color: Theme.muted; font.pixelSize: 12 }
                    }
                    onClicked: {
                        page.model.addRule(modelData.id)
                        presetPicker.close()
                    }
                }
            }
        }
    }
}
