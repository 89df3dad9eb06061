import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The free route on its own page: the home country kept direct, an exit
// abroad, an optional entry at home with presets and typed domains leaving
// through it, and the connect button. The state decides; this lays out.
Rectangle {
    id: page
    objectName: "freeVpnPage"
    color: Theme.pageBase
    required property string placement
    property var locations: []
    readonly property alias pageState: st
    readonly property var fv: st.form
    readonly property var bar: st.bottom

    FreeVpnPageState {
        id: st
        placement: page.placement
        onDomainsReset: if (domainsField.text !== st.domains) domainsField.text = st.domains
    }
    Component.onCompleted: { st.start(page); domainsField.text = st.domains }
    Component.onDestruction: st.removed()

    // The flag code of each choice, by the choice's value.
    function flagsOf(choices) {
        const out = {}
        for (const c of (choices || [])) if (c.flag) out[String(c.value)] = c.flag
        return out
    }

    component Panel: Rectangle {
        default property alias content: panelColumn.data
        property color fill: "#0E192D"
        Layout.fillWidth: true
        implicitHeight: panelColumn.implicitHeight + 32
        radius: 16
        color: fill
        border.color: "#1C2E4E"
        ColumnLayout {
            id: panelColumn
            anchors.fill: parent
            anchors.margins: 16
            spacing: 10
        }
    }
    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        visible: text.length > 0
        color: "#c8d3e6"
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    component Heading: Line {
        color: Theme.white
        font.pixelSize: 17
        font.bold: true
    }
    // A field showing the chosen value; pressing it lists the choices.
    component Selector: Rectangle {
        id: selector
        property string key
        property var choices: []
        property var value: undefined
        property string label: ""
        property bool active: true
        signal chosen(var value)
        readonly property var current: {
            for (let i = 0; i < choices.length; ++i)
                if (choices[i].value === value) return choices[i]
            return null
        }
        objectName: key
        Layout.fillWidth: true
        implicitHeight: 52
        radius: 12
        color: "#0E192D"
        border.color: "#13233F"
        opacity: active ? 1 : 0.45
        Text {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            text: selector.current ? (selector.current.flag ? selector.current.flag + "  " : "") + selector.current.label
                                   : selector.label
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        MouseArea {
            anchors.fill: parent
            enabled: selector.active
            onClicked: sheet.open()
        }
        Popup {
            id: sheet
            objectName: selector.key + "-sheet"
            parent: Overlay.overlay
            modal: true
            width: parent ? Math.min(parent.width, 520) : 320
            x: parent ? (parent.width - width) / 2 : 0
            y: parent ? parent.height - height : 0
            padding: 24
            background: Rectangle { radius: 20; color: Theme.dialogBackground; border.color: Theme.outline }
            // Sized by its list, up to most of the window, which then scrolls: the
            // popup's own implicit height left the choices below the window.
            height: parent ? Math.min(choicesColumn.implicitHeight + topPadding + bottomPadding,
                                      parent.height * 0.8) : 320
            contentItem: Flickable {
                id: choicesFlick
                clip: true
                contentWidth: width
                contentHeight: choicesColumn.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                // A Column, as the comparison's rows: the choices come anew on every change.
                Column {
                    id: choicesColumn
                    width: choicesFlick.width
                    spacing: 8
                    Repeater {
                        model: selector.choices
                        delegate: Rectangle {
                            required property var modelData
                            objectName: selector.key + "-" + modelData.value
                            width: choicesColumn.width
                            height: 55
                            radius: 12
                            color: modelData.value === selector.value ? "#1B2E52" : "#0E192D"
                            Text {
                                anchors.fill: parent
                                anchors.leftMargin: 14
                                verticalAlignment: Text.AlignVCenter
                                text: (modelData.flag ? modelData.flag + "  " : "") + modelData.label
                                      + (modelData.value === selector.value ? "  \u2713" : "")
                                textFormat: Text.PlainText
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 16
                            }
                            KitTapArea {
                                anchors.fill: parent
                                label: modelData.label
                                onClicked: { sheet.close(); selector.chosen(modelData.value) }
                            }
                        }
                    }
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        TolvanAppBar {
            Layout.fillWidth: true
            title: I18n.t("free_page_title")
            scrollTarget: flick
            // The navigator's pages sit in no page stack, so the bar implies no back.
            leading: Component {
                PrimaryIconButton {
                    objectName: "free-vpn-back"
                    icon: "back"
                    tooltip: I18n.t("back")
                    callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
                }
            }
        }
        KitProgressBar {
            objectName: "free-loading"
            Layout.fillWidth: true
            visible: st.loading
            indeterminate: true
        }
        Flickable {
            id: flick
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: content.implicitHeight + 32
            clip: true
            ScrollBar.vertical: ScrollBar {}
            ColumnLayout {
                id: content
                width: Math.min(flick.width - 32, 520)
                x: (flick.width - width) / 2
                y: 16
                spacing: 14

                // Signed out.
                Panel {
                    visible: st.screen === "signed_out"
                    Heading { text: I18n.t("free_sign_in_title") }
                    FreeProblemCard {
                        Layout.fillWidth: true
                        message: I18n.t("free_error_free_sign_in_required")
                        actions: ["sign_in"]
                        handler: function(a) { st.signIn() }
                    }
                }
                // The capabilities could not be read.
                FreeProblemCard {
                    Layout.fillWidth: true
                    visible: st.screen === "load_error"
                    message: st.loadError.message || ""
                    actions: st.loadError.actions || []
                    handler: function(a) { st.retryLoad() }
                }
                // The free tier is not usable now.
                FreeUnavailablePanel {
                    Layout.fillWidth: true
                    visible: st.screen === "unavailable"
                    view: st.unavailable
                    seePaid: function() { st.upsell("unavailable") }
                    shared: function() { st.upsell("unavailable_shared") }
                }

                // The form.
                ColumnLayout {
                    Layout.fillWidth: true
                    visible: st.screen === "form"
                    spacing: 14
                    Panel {
                        Heading { text: I18n.t("free_tagline") }
                        Line { text: page.fv.subtitle || "" }
                        FreeFactsBlock {
                            Layout.fillWidth: true
                            view: st.limits
                            showChips: true
                            terms: function() { st.openTerms() }
                        }
                        Line { objectName: "free-one-device"; text: I18n.t("free_one_device_note") }
                    }
                    FreePeriodStatusCard {
                        Layout.fillWidth: true
                        visible: st.period.state !== undefined
                        view: st.period
                        shared: function() { st.upsell("period_shared") }
                        personal: function() { st.upsell("period_personal") }
                    }
                    Panel {
                        objectName: "free-direct-panel"
                        NopayLocalDirectCard {
                            on: true
                            disabled: true
                            country: page.fv.homeName || ""
                            title: I18n.t("free_direct_title")
                            text: I18n.t("free_direct_text")
                            badge: I18n.t("free_direct_badge")
                        }
                        Line { objectName: "free-direct-detected"; text: page.fv.detected || "" }
                        FreeLocationSelector {
                            key: "free-direct-country"
                            items: page.fv.homes || []
                            countryCodes: page.flagsOf(page.fv.homes)
                            value: page.fv.home || undefined
                            hint: I18n.t("free_direct_hint")
                            label: I18n.t("free_direct_label")
                            callback: st.busy ? null : function(v) { st.chooseHome(v) }
                        }
                        Line { text: I18n.t("free_direct_help"); color: Theme.muted; font.pixelSize: 12 }
                    }
                    FreeUpsellCard {
                        Layout.fillWidth: true
                        visible: !!st.upsellCard.shown && !!st.upsellCard.top
                        view: st.upsellCard
                        handler: function(key) { st.upsell(key === "free-upsell-trial" ? "trial" : "shared") }
                    }
                    Panel {
                        Heading { text: I18n.t("free_route_title") }
                        Line { text: I18n.t("free_route_text") }
                        FreeProblemCard {
                            objectName: "free-no-seats"
                            Layout.fillWidth: true
                            visible: !!page.fv.noSeats
                            message: I18n.t("free_error_free_no_seats")
                            actions: ["shared"]
                            handler: function(a) { st.upsell("no_seats_shared") }
                        }
                        FreeLocationSelector {
                            key: "free-exit"
                            items: page.fv.exits || []
                            countryCodes: page.flagsOf(page.fv.exits)
                            value: page.fv.exit
                            label: I18n.t("free_exit_label")
                            callback: st.busy || !page.fv.home ? null : function(v) { st.chooseExit(v) }
                        }
                        Line { visible: !!page.fv.exitInvalid; text: I18n.t("free_exit_invalid"); color: "#FDE68A" }
                        RowLayout {
                            Layout.fillWidth: true
                            ColumnLayout {
                                Layout.fillWidth: true
                                Heading { text: I18n.t("free_entry_title"); font.pixelSize: 15 }
                                Line { text: I18n.t("free_entry_text") }
                            }
                            KitSwitch {
                                objectName: "free-entry-switch"
                                checked: !!page.fv.entryOn
                                enabled: !!page.fv.entryEnabled
                                onToggled: st.setEntrySwitch(checked)
                            }
                        }
                        Line { visible: !!page.fv.entryNoneHome; text: I18n.t("free_entry_none_home") }
                        FreeLocationSelector {
                            key: "free-entry"
                            visible: !!page.fv.entryOn
                            items: page.fv.entries || []
                            countryCodes: page.flagsOf(page.fv.entries)
                            value: page.fv.entry
                            label: I18n.t("free_entry_label")
                            callback: st.busy || !page.fv.home ? null : function(v) { st.chooseEntry(v) }
                        }
                        Line { visible: !!page.fv.entryAny; text: I18n.t("free_entry_any") }
                        KitCheckBox {
                            objectName: "free-split-checkbox"
                            text: I18n.t("free_split_title")
                            checked: !!page.fv.splitChecked
                            enabled: !!page.fv.splitEnabled
                            onToggled: st.setSplit(checked)
                            contentItem: Text {
                                leftPadding: 36
                                text: I18n.t("free_split_title")
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                                verticalAlignment: Text.AlignVCenter
                                wrapMode: Text.Wrap
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            visible: !!page.fv.splitShown
                            spacing: 8
                            Selector {
                                key: "free-split-presets"
                                visible: !!page.fv.hasPresets
                                choices: page.fv.presets || []
                                value: undefined
                                label: I18n.t("free_split_presets")
                                active: !st.busy
                                onChosen: (v) => st.addPreset(v)
                            }
                            Line { text: page.fv.splitText || "" }
                            Line { visible: !!page.fv.directPriority; text: I18n.t("free_split_direct_priority") }
                            Flow {
                                Layout.fillWidth: true
                                spacing: 6
                                Repeater {
                                    model: page.fv.chips || []
                                    delegate: Rectangle {
                                        required property var modelData
                                        required property int index
                                        objectName: "free-split-chip-" + index
                                        height: 30
                                        width: chipText.implicitWidth + 40
                                        radius: 15
                                        color: "#1B2E52"
                                        Text {
                                            id: chipText
                                            x: 12
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: modelData
                                            textFormat: Text.PlainText
                                            color: Theme.white
                                            font.family: Theme.fontFamily
                                            font.pixelSize: 12
                                        }
                                        Text {
                                            anchors.right: parent.right
                                            anchors.rightMargin: 10
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: "\u00d7"
                                            color: Theme.muted
                                            KitTapArea {
                                                anchors.fill: parent
                                                anchors.margins: -6
                                                label: I18n.t("delete")
                                                enabled: !st.busy
                                                onClicked: st.removeRule(index)
                                            }
                                        }
                                    }
                                }
                            }
                            TextArea {
                                id: domainsField
                                objectName: "free-split-domains"
                                Layout.fillWidth: true
                                Layout.preferredHeight: 90
                                readOnly: st.busy
                                placeholderText: "example.com"
                                color: Theme.white
                                font.family: Theme.fontFamily
                                wrapMode: TextEdit.Wrap
                                onTextChanged: st.setDomains(text)
                                background: Rectangle { radius: 10; color: "#0A1424"; border.color: "#13233F" }
                            }
                            Line { text: I18n.t("free_split_domains"); color: Theme.muted; font.pixelSize: 12 }
                        }
                    }
                    FreeUpsellCard {
                        Layout.fillWidth: true
                        visible: !!st.upsellCard.shown && !st.upsellCard.top
                        view: st.upsellCard
                        handler: function(key) { st.upsell(key === "free-upsell-trial" ? "trial" : "shared") }
                    }
                    FreeTariffComparison {
                        Layout.fillWidth: true
                        rows: st.comparison
                    }
                    PrimaryTextButton {
                        objectName: "free-vpn-delete-button"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 48
                        visible: !!page.fv.saved
                        enabled: !st.busy
                        label: I18n.t("free_delete_confirm")
                        callback: function() { st.confirmDelete() }
                    }
                }
            }
        }
        // The bottom bar of the form.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            visible: st.screen === "form"
            spacing: 10
            Flickable {
                Layout.fillWidth: true
                Layout.maximumWidth: 520
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredHeight: Math.min(problemCard.implicitHeight, 220)
                visible: (page.bar.problem || "").length > 0
                contentHeight: problemCard.implicitHeight
                clip: true
                FreeProblemCard {
                    id: problemCard
                    width: parent.width
                    message: page.bar.problem || ""
                    actions: page.bar.actions || []
                    handler: function(a) { st.problemAction(a) }
                }
            }
            Text {
                objectName: "free-notice"
                Layout.fillWidth: true
                visible: !(page.bar.problem || "").length && (page.bar.notice || "").length > 0
                text: page.bar.notice || ""
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                color: "#10B981"
                font.family: Theme.fontFamily
                font.pixelSize: 14
                Accessible.role: Accessible.StaticText
            }
            PrimaryTextButton {
                objectName: "free-vpn-primary"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 320
                Layout.preferredHeight: 56
                fontSize: 16
                enabled: !!page.bar.enabled
                opacity: enabled ? 1 : 0.45
                label: page.bar.label || ""
                callback: function() { st.primary() }
                Accessible.role: Accessible.Button
            }
        }
    }
}
