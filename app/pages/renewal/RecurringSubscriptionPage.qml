import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The account's recurring subscriptions: one card per subscription with its
// plan, status, services, slot boxes and buttons, the add-VPN card, the
// focused service's one-time plan and the way to every service's history.
// Every rule lives in the state; this file only lays it out.
Rectangle {
    id: page
    objectName: "recurring-subscription-page"
    color: Theme.pageBase
    property string serviceId: ""
    property var accountScope: undefined
    property var isCurrent: undefined

    RecurringSubscriptionPageState {
        id: recurring
        serviceId: page.serviceId
        accountScope: page.accountScope
        isCurrent: page.isCurrent
        navigator: typeof navigator !== "undefined" ? navigator : null
        dialogContext: page
    }
    Component.onCompleted: recurring.start()

    readonly property color accent: "#4F7BFF"
    readonly property color danger: "#FF6B6B"
    readonly property color muted: "#8C9BB5"
    // On the cards' badges and chips both read at 4.5:1.
    readonly property color badgeText: "#A6B3CA"
    readonly property color link: "#8FAEFF"

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: page.muted
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }

    // The page's own button: 36 high, filled or outlined, blue or red.
    component ActionButton: AbstractButton {
        id: control
        property string label: ""
        property bool filled: true
        property bool danger: false
        // Filled in the kit's blue under white, outlined in the light blue:
        // both keep their label readable on the navy card.
        readonly property color tone: danger ? page.danger : filled ? Theme.accentBlue : Theme.accentLight
        implicitHeight: 36
        implicitWidth: caption.implicitWidth + 32
        opacity: enabled ? 1 : 0.5
        Accessible.role: Accessible.Button
        Accessible.name: control.label
        background: Rectangle {
            radius: 10
            color: control.filled ? control.tone : "transparent"
            border.width: control.filled ? 0 : 1
            border.color: Qt.rgba(control.tone.r, control.tone.g, control.tone.b, 0.7)
        }
        contentItem: Text {
            id: caption
            text: control.label
            color: control.filled ? "white" : control.tone
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        TvFocusDecoration {
            objectName: "recurringActionDecoration"
            anchors.fill: parent
            z: 1
            radius: 10
            visible: control.visualFocus
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            PrimaryIconButton {
                objectName: "pageBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
            }
            Text {
                objectName: "pageTitle"
                Layout.fillWidth: true
                text: I18n.t("recurring_manage_subscription")
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.bold: true
            }
        }
        PrimaryLoading {
            objectName: "recurring-loading"
            visible: recurring.loading
            size: 28
            Layout.alignment: Qt.AlignHCenter
        }
        Flickable {
            id: flick
            objectName: "recurring-list"
            visible: !recurring.loading
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: list.implicitHeight + 24
            clip: true
            boundsBehavior: Flickable.DragOverBounds
            onDragEnded: if (contentY < -60) recurring.refresh()
            ColumnLayout {
                id: list
                width: Math.min(640, flick.width)
                x: (flick.width - width) / 2
                spacing: 14

                Text {
                    id: messageText
                    objectName: "recurring-message"
                    visible: recurring.message.length > 0
                    Layout.fillWidth: true
                    text: recurring.message
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: recurring.messageIsError ? page.danger : page.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    NoticeImpression {
                        target: messageText
                        enabled: messageText.visible && recurring.notice.length === 2
                        reason: "recurring_action_failed"
                        severity: "error"
                        presentation: "inline"
                        screen: "RecurringSubscriptionPage"
                        identity: recurring.notice
                        relevance: function() {
                            return recurring.notice.length === 2 && recurring.notice[0] === recurring.accountRevision
                        }
                    }
                }
                // A failed listing over cards already shown: they stay, with a retry.
                RowLayout {
                    objectName: "recurring-list-failed"
                    visible: recurring.listFailed
                    Layout.fillWidth: true
                    Line { text: I18n.t("recurring_list_failed"); color: page.danger }
                    SecondaryTextButton {
                        objectName: "recurring-list-retry"
                        label: I18n.t("retry")
                        callback: function() { recurring.refresh() }
                    }
                }
                PrimaryLoading {
                    visible: recurring.emptyState === "spinner"
                    size: 24
                    Layout.alignment: Qt.AlignHCenter
                }
                Line {
                    objectName: "recurring-none"
                    visible: recurring.emptyState === "none"
                    text: I18n.t("recurring_none_short")
                    horizontalAlignment: Text.AlignHCenter
                }
                ColumnLayout {
                    objectName: "recurring-error"
                    visible: recurring.emptyState === "error"
                    Layout.fillWidth: true
                    Line { text: I18n.t("recurring_list_failed"); color: page.danger; horizontalAlignment: Text.AlignHCenter }
                    SecondaryTextButton {
                        objectName: "recurring-retry"
                        Layout.alignment: Qt.AlignHCenter
                        label: I18n.t("retry")
                        callback: function() { recurring.refresh() }
                    }
                }

                Repeater {
                    model: recurring.cards
                    Rectangle {
                        id: card
                        required property var modelData
                        readonly property var c: modelData
                        objectName: c.key
                        Layout.fillWidth: true
                        implicitHeight: body.implicitHeight + 28
                        radius: 16
                        color: "#13233F"
                        border.width: 1
                        border.color: c.accent ? page.accent : "#30466B"
                        ColumnLayout {
                            id: body
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: 14
                            spacing: 6
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 8
                                // The title gives way to its badges on a narrow card.
                                Text {
                                    Layout.fillWidth: true
                                    text: card.c.title
                                    wrapMode: Text.Wrap
                                    color: card.c.titleColor
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 16
                                    font.weight: Font.DemiBold
                                }
                                Rectangle {
                                    visible: card.c.number !== undefined
                                    objectName: "recurring-number-" + card.c.id
                                    radius: 6
                                    color: "#1E3358"
                                    implicitWidth: numberText.implicitWidth + 12
                                    implicitHeight: numberText.implicitHeight + 4
                                    Text { id: numberText; anchors.centerIn: parent; text: card.c.number || ""; color: page.badgeText; font.pixelSize: 12 }
                                }
                                Rectangle {
                                    objectName: "recurring-tier-" + card.c.id
                                    radius: 6
                                    color: card.c.tier === "SHARED" ? "#6B4FD8" : "#2F5BD8"
                                    implicitWidth: tierText.implicitWidth + 12
                                    implicitHeight: tierText.implicitHeight + 4
                                    Text { id: tierText; anchors.centerIn: parent; text: card.c.tier; color: "white"; font.pixelSize: 11; font.bold: true }
                                }
                            }
                            Line { visible: card.c.method.length > 0; text: card.c.method; font.pixelSize: 12 }
                            Line { objectName: "recurring-plan-line-" + card.c.id; text: card.c.planLine; color: Theme.white }
                            Line { objectName: "recurring-total-line-" + card.c.id; text: card.c.totalLine }
                            Rectangle {
                                objectName: card.c.status.kind === "authorized" ? card.c.status.key : ""
                                visible: card.c.status.kind === "authorized"
                                Layout.fillWidth: true
                                radius: 10
                                color: "#1A2E52"
                                implicitHeight: authorized.implicitHeight + 16
                                ColumnLayout {
                                    id: authorized
                                    anchors.fill: parent
                                    anchors.margins: 8
                                    RowLayout {
                                        PrimaryLoading { size: 14 }
                                        Line { text: card.c.status.text || ""; color: Theme.white }
                                    }
                                    Line { text: card.c.status.hint || ""; font.pixelSize: 12 }
                                }
                            }
                            Line {
                                objectName: card.c.status.key || ""
                                visible: card.c.status.kind === "line"
                                text: card.c.status.text || ""
                                color: card.c.status.color || page.muted
                            }
                            Line { visible: !!card.c.pendingQuantityLine; text: card.c.pendingQuantityLine || "" }
                            Line { visible: !!card.c.usageLine; text: card.c.usageLine || "" }
                            Flow {
                                visible: !!card.c.services && card.c.services.length > 0
                                Layout.fillWidth: true
                                spacing: 6
                                Text { text: I18n.t("recurring_services_label"); color: page.muted; font.pixelSize: 13 }
                                Repeater {
                                    model: card.c.services || []
                                    Rectangle {
                                        id: chip
                                        required property var modelData
                                        objectName: modelData.key
                                        radius: 8
                                        color: "#1E3358"
                                        implicitWidth: chipRow.implicitWidth + 12
                                        implicitHeight: 26
                                        RowLayout {
                                            id: chipRow
                                            anchors.centerIn: parent
                                            Text {
                                                objectName: chip.modelData.openKey
                                                text: "#" + chip.modelData.id
                                                color: page.link
                                                font.underline: true
                                                opacity: card.c.busy ? 0.5 : 1
                                                KitTapArea {
                                                    anchors.fill: parent
                                                    enabled: !card.c.busy
                                                    label: "#" + chip.modelData.id
                                                    onClicked: recurring.press("open-service", card.c.id, chip.modelData.id)
                                                }
                                            }
                                            Text {
                                                objectName: chip.modelData.cancelKey
                                                visible: chip.modelData.cancelKey.length > 0
                                                text: "\u2715"
                                                color: page.badgeText
                                                KitTapArea {
                                                    anchors.fill: parent
                                                    enabled: !card.c.busy
                                                    label: (I18n.strings["cancel"] || "") + " #" + chip.modelData.id
                                                    onClicked: recurring.press("cancel-service", card.c.id, chip.modelData.id)
                                                }
                                            }
                                        }
                                    }
                                }
                            }
                            Line { visible: !!card.c.cancelServiceHint; text: card.c.cancelServiceHint || ""; font.pixelSize: 12 }
                            ColumnLayout {
                                objectName: card.c.sharedBox ? card.c.sharedBox.key : ""
                                visible: !!card.c.sharedBox
                                Layout.fillWidth: true
                                Line {
                                    objectName: card.c.sharedBox ? card.c.sharedBox.freeKey : ""
                                    text: card.c.sharedBox ? card.c.sharedBox.freeText : ""
                                    color: card.c.sharedBox ? card.c.sharedBox.freeColor : page.muted
                                }
                                Line {
                                    objectName: card.c.sharedBox ? card.c.sharedBox.noteKey : ""
                                    text: card.c.sharedBox ? card.c.sharedBox.note : ""
                                    font.pixelSize: 12
                                }
                                Flow {
                                    Layout.fillWidth: true
                                    spacing: 8
                                    ActionButton {
                                        objectName: card.c.sharedBox ? card.c.sharedBox.useKey : ""
                                        visible: !!card.c.sharedBox && card.c.sharedBox.useKey.length > 0
                                        enabled: !card.c.busy
                                        label: card.c.sharedBox ? card.c.sharedBox.useLabel : ""
                                        onClicked: recurring.press("use-shared-slot", card.c.id)
                                    }
                                    ActionButton {
                                        objectName: card.c.sharedBox ? card.c.sharedBox.newKey : ""
                                        enabled: !card.c.busy
                                        filled: card.c.sharedBox ? card.c.sharedBox.newFilled : true
                                        label: card.c.sharedBox ? card.c.sharedBox.newLabel : ""
                                        onClicked: recurring.press("add-shared-slot", card.c.id)
                                    }
                                }
                            }
                            GridLayout {
                                objectName: card.c.freeBox ? card.c.freeBox.key : ""
                                visible: !!card.c.freeBox
                                Layout.fillWidth: true
                                columns: width >= 360 ? 2 : 1
                                Line { text: card.c.freeBox ? card.c.freeBox.text : ""; color: Theme.white }
                                ActionButton {
                                    objectName: card.c.freeBox ? card.c.freeBox.buttonKey : ""
                                    enabled: !card.c.busy
                                    label: card.c.freeBox ? card.c.freeBox.buttonLabel : ""
                                    onClicked: recurring.press("use-free-slot", card.c.id)
                                }
                            }
                            Line {
                                objectName: card.c.reconfirmNote ? card.c.reconfirmNote.key : ""
                                visible: !!card.c.reconfirmNote
                                text: card.c.reconfirmNote ? card.c.reconfirmNote.text : ""
                            }
                            Line { visible: !!card.c.reconfirmChargeAt; text: card.c.reconfirmChargeAt || "" }
                            SubscriptionQuantitySelector {
                                objectName: "recurring-quantity-" + card.c.id
                                visible: !!card.c.quantitySelector
                                Layout.fillWidth: true
                                value: card.c.quantitySelector ? card.c.quantitySelector.value : 1
                                minimum: 1
                                maximum: 20
                                changeCallback: card.c.busy ? null : function(v) { recurring.chooseQuantity(card.c.id, v) }
                            }
                            Line { visible: !!card.c.slotExplainer; text: card.c.slotExplainer || ""; font.pixelSize: 12 }
                            PrimaryLoading {
                                visible: card.c.busy
                                size: 22
                                Layout.alignment: Qt.AlignHCenter
                            }
                            Flow {
                                visible: !card.c.busy
                                Layout.fillWidth: true
                                spacing: 8
                                Repeater {
                                    model: card.c.buttons
                                    ActionButton {
                                        required property var modelData
                                        objectName: modelData.key
                                        label: modelData.label
                                        filled: modelData.filled
                                        danger: modelData.danger
                                        onClicked: recurring.press(modelData.action, modelData.id)
                                    }
                                }
                            }
                            Line {
                                objectName: card.c.resumeNote ? card.c.resumeNote.key : ""
                                visible: !card.c.busy && !!card.c.resumeNote
                                text: card.c.resumeNote ? card.c.resumeNote.text : ""
                            }
                        }
                    }
                }

                Rectangle {
                    objectName: "recurring-add-vpn"
                    visible: recurring.addVpnShown
                    Layout.fillWidth: true
                    radius: 16
                    color: "#13233F"
                    border.width: 1
                    border.color: "#30466B"
                    implicitHeight: addVpn.implicitHeight + 28
                    ColumnLayout {
                        id: addVpn
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 14
                        spacing: 6
                        Line { text: recurring.addVpnCard.title || ""; color: Theme.white; font.weight: Font.DemiBold }
                        Line { text: recurring.addVpnCard.body || "" }
                        Line { text: recurring.addVpnCard.line || ""; color: recurring.addVpnCard.lineColor || page.muted }
                        ActionButton {
                            objectName: "recurring-add-vpn-button"
                            label: recurring.addVpnCard.buttonLabel || ""
                            onClicked: recurring.press(recurring.addVpnCard.action, 0)
                        }
                        Line { text: recurring.addVpnCard.share || "" }
                        ActionButton {
                            objectName: "recurring-add-vpn-share"
                            filled: false
                            label: recurring.addVpnCard.shareLabel || ""
                            onClicked: recurring.press("sharing", 0)
                        }
                    }
                }

                Repeater {
                    model: recurring.oneTimeCards
                    Rectangle {
                        id: oneTime
                        required property var modelData
                        objectName: modelData.key
                        Layout.fillWidth: true
                        radius: 16
                        color: "#13233F"
                        border.width: 1
                        border.color: "#30466B"
                        implicitHeight: oneTimeBody.implicitHeight + 28
                        ColumnLayout {
                            id: oneTimeBody
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: 14
                            spacing: 6
                            Line { text: oneTime.modelData.title; color: Theme.white; font.pixelSize: 16 }
                            Line { objectName: oneTime.modelData.nameKey; text: oneTime.modelData.name; color: Theme.white; font.weight: Font.DemiBold }
                            Line {
                                objectName: oneTime.modelData.untilKey
                                visible: !!oneTime.modelData.until
                                text: oneTime.modelData.until || ""
                            }
                            ActionButton {
                                objectName: oneTime.modelData.renewKey
                                visible: oneTime.modelData.renewKey.length > 0
                                label: oneTime.modelData.renewLabel
                                onClicked: recurring.press("renew-one-time", 0, oneTime.modelData.id)
                            }
                        }
                    }
                }

                PrimaryTextButton {
                    objectName: "recurring-all-services"
                    visible: recurring.allServicesShown
                    Layout.fillWidth: true
                    label: I18n.t("recurring_all_services")
                    callback: function() { recurring.press("all-services", 0) }
                }
            }
        }
    }
}
