import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The referral programme: the level card, the invitation card (plan, promo,
// link, share, QR, code), the money card, the guide, the banners and the
// three lists; a spinner while the first load runs and an error state with
// a retry.
Rectangle {
    id: page
    objectName: "referralPage"
    color: Theme.pageBase

    ReferralPageState { id: referral; dialogContext: page }
    Component.onCompleted: referral.load()

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    component PromoLine: Text {
        width: parent ? parent.width : 0
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: "#9AB0D6"
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
    component Card: Rectangle {
        default property alias content: cardColumn.data
        Layout.fillWidth: true
        implicitHeight: cardColumn.implicitHeight + 36
        radius: 20
        color: "#13233F"
        border.width: 1
        border.color: "#30466B"
        ColumnLayout {
            id: cardColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 18
            spacing: 10
        }
    }
    // Keyboard and remote focus for a drawn button or row: Tab reaches it,
    // Enter, Space or Select presses it, and the focus ring shows on it. Its
    // own item takes the focus, so the tap stays with the MouseArea (a
    // TapHandler here would also take taps meant for a sheet above the page).
    component RemoteFocus: Item {
        id: remote
        property var press: null
        anchors.fill: parent
        z: 1
        activeFocusOnTab: typeof press === "function"
        Keys.onPressed: (event) => {
            const plain = (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier
            const key = event.key
            if (plain && typeof remote.press === "function"
                    && (key === Qt.Key_Return || key === Qt.Key_Enter || key === Qt.Key_Space
                        || key === Qt.Key_Select)) {
                event.accepted = true
                remote.press()
            }
        }
        TvFocusDecoration {
            objectName: "remoteFocusDecoration"
            anchors.fill: parent
            radius: remote.parent && remote.parent.radius !== undefined ? remote.parent.radius : 0
            visible: remote.activeFocus
        }
    }
    component Action: Rectangle {
        id: action
        property string icon
        property string label
        property bool filled: false
        property var run: null
        Layout.fillWidth: true
        implicitHeight: 46
        radius: 14
        color: filled ? "#4265E8" : "#0E192D"
        border.width: 1
        border.color: filled ? "#4265E8" : "#30466B"
        RowLayout {
            anchors.centerIn: parent
            spacing: 8
            KitIcon { name: action.icon; size: 17; color: action.filled ? Theme.white : "#9AB0D6" }
            Text {
                text: action.label
                color: action.filled ? Theme.white : "#DCE6F8"
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.weight: 600
            }
        }
        MouseArea { anchors.fill: parent; onClicked: if (typeof action.run === "function") action.run() }
        RemoteFocus { objectName: action.objectName + "-focus"; press: action.run }
    }
    component Banner: Rectangle {
        id: banner
        property string text
        property color tone
        Layout.fillWidth: true
        implicitHeight: bannerText.implicitHeight + 20
        radius: 12
        color: Qt.rgba(tone.r, tone.g, tone.b, 0.14)
        border.width: 1
        border.color: Qt.rgba(tone.r, tone.g, tone.b, 0.4)
        Text {
            id: bannerText
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.margins: 10
            text: banner.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: banner.tone
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
    }
    component Counter: ColumnLayout {
        property string value
        property string label
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        spacing: 2
        Text { Layout.fillWidth: true; text: parent.value; color: Theme.white; font.family: Theme.fontFamily; font.pixelSize: 17; font.bold: true }
        Text { Layout.fillWidth: true; text: parent.label; color: "#9AB0D6"; font.family: Theme.fontFamily; font.pixelSize: 11; wrapMode: Text.Wrap }
    }

    RowLayout {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        PrimaryIconButton {
            objectName: "pageBack"
            icon: "back"
            tooltip: I18n.t("back")
            callback: function() { navigator.pop() }
        }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "pageTitle"
            text: I18n.t("referral_title")
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.bold: true
        }
    }

    Flickable {
        id: scroller
        objectName: "referralScroll"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        anchors.topMargin: 12
        visible: referral.loaded
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}
        // Pulled down past its top: the page loads again.
        onDragEnded: if (contentY < -72) referral.load()

    ColumnLayout {
        id: column
        x: 16
        width: scroller.width - 32
        spacing: 14

        // The level card.
        Rectangle {
            objectName: "referral-tier-card"
            Layout.fillWidth: true
            implicitHeight: tierColumn.implicitHeight + 36
            radius: 20
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "#1B2E55" }
                GradientStop { position: 1; color: "#16233E" }
            }
            ColumnLayout {
                id: tierColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 18
                spacing: 10
                RowLayout {
                    Layout.fillWidth: true
                    Rectangle {
                        implicitWidth: badgeText.implicitWidth + 20
                        implicitHeight: 26
                        radius: 13
                        color: Qt.rgba(0.686, 0.541, 0.875, 0.2)
                        Text {
                            id: badgeText
                            objectName: "referral-tier-badge"
                            anchors.centerIn: parent
                            text: referral.tierCard.badge || ""
                            color: "#D2BDF2"
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                            font.bold: true
                        }
                    }
                    Item { Layout.fillWidth: true }
                    Text {
                        objectName: "referral-rate"
                        visible: !referral.tierCard.twoRate
                        text: referral.tierCard.rate || ""
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 30
                        font.weight: 800
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    visible: referral.tierCard.twoRate === true
                    Counter { objectName: "referral-rate-first"; value: referral.tierCard.firstRate || ""; label: I18n.t("referral_rate_first_label") }
                    Counter { objectName: "referral-rate-repeat"; value: referral.tierCard.rate || ""; label: I18n.t("referral_rate_repeat_label") }
                }
                Line { objectName: "referral-rate-caption"; text: referral.tierCard.caption || ""; color: "#9AB0D6"; font.pixelSize: 12 }
                Rectangle {
                    objectName: "referral-tier-progress"
                    Layout.fillWidth: true
                    implicitHeight: 7
                    radius: 3.5
                    color: "#0E192D"
                    Rectangle {
                        width: parent.width * (referral.tierCard.progress || 0)
                        height: parent.height
                        radius: 3.5
                        color: "#AF8ADF"
                    }
                }
                Line { objectName: "referral-next-tier"; visible: text.length > 0; text: referral.tierCard.nextLine || ""; font.pixelSize: 12 }
                RowLayout {
                    Layout.fillWidth: true
                    Counter { value: referral.tierCard.invited || ""; label: I18n.t("referral_stat_invited") }
                    Counter { value: referral.tierCard.active || ""; label: I18n.t("referral_stat_active") }
                    Counter { value: referral.tierCard.earned || ""; label: I18n.t("referral_stat_earned") }
                }
            }
        }

        // The invitation card.
        Card {
            objectName: "referral-invite-card"
            Line { text: I18n.t("referral_invite_title"); font.pixelSize: 16; font.bold: true }
            Line { text: I18n.t("referral_invite_hint"); color: "#9AB0D6"; font.pixelSize: 12 }
            InviteTariffPicker {
                Layout.fillWidth: true
                visible: referral.inviteCard.showPicker === true
                options: referral.inviteCard.options || []
                selected: referral.inviteCard.selected || "personal"
                busy: referral.inviteCard.planSaving === true
                percent: referral.inviteCard.promoPercent || 0
                onSelect: function(tariff) { referral.selectInvitePlan(tariff) }
            }
            Rectangle {
                id: promoRow
                objectName: "referral-invitee-promo"
                readonly property var promo: referral.inviteCard.promo
                readonly property bool available: promo !== undefined && promo.available === true
                readonly property bool on: promo !== undefined && promo.on === true
                visible: promo !== undefined
                Layout.fillWidth: true
                implicitHeight: Math.max(promoColumn.height, 38) + 20
                radius: 14
                color: "#0E192D"
                Rectangle {
                    x: 10; y: 10
                    width: 38; height: 38; radius: 10
                    color: promoRow.on ? Qt.rgba(0.686, 0.541, 0.875, 0.25) : "#13233F"
                    Behavior on color { ColorAnimation { duration: 180 } }
                    KitIcon { anchors.centerIn: parent; name: "gift"; size: 18; color: promoRow.on ? "#AF8ADF" : "#9AB0D6" }
                }
                // Plain columns: wrapped lines in nested layouts misreport their height.
                Column {
                    id: promoColumn
                    x: 58; y: 10
                    width: Math.max(0, promoRow.width - 58 - 70)
                    spacing: 2
                    opacity: promoRow.available ? 1 : 0.6
                    PromoLine { text: promoRow.promo ? promoRow.promo.title : ""; color: Theme.white; font.pixelSize: 13; font.bold: true }
                    PromoLine { text: promoRow.promo ? promoRow.promo.hint : "" }
                    PromoLine { text: promoRow.promo ? promoRow.promo.rewards : "" }
                    PromoLine {
                        objectName: "referral-invitee-promo-unavailable"
                        visible: !promoRow.available
                        text: "\u2139 " + I18n.t("referral_invitee_promo_unavailable")
                        color: "#E0A84F"
                    }
                }
                KitSwitch {
                    objectName: "referral-invitee-promo-switch"
                    anchors.right: parent.right
                    anchors.rightMargin: 6
                    anchors.verticalCenter: parent.verticalCenter
                    checked: promoRow.on
                    enabled: promoRow.available
                    onToggled: referral.toggleInviteePromo(checked)
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: promoRow.available
                    onClicked: referral.toggleInviteePromo(!promoRow.on)
                }
            }
            Rectangle {
                objectName: "referral-link-row"
                Layout.fillWidth: true
                implicitHeight: 46
                radius: 12
                color: "#0E192D"
                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 12
                    Text {
                        objectName: "referralLink"
                        Layout.fillWidth: true
                        text: referral.inviteCard.linkShown || ""
                        elide: Text.ElideRight
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                    Text { text: I18n.t("copy"); color: "#9AB0D6"; font.family: Theme.fontFamily; font.pixelSize: 12 }
                }
                KitTapArea { anchors.fill: parent; radius: 12; label: I18n.t("copy"); onClicked: referral.copyLink() }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                Action { objectName: "referral-share"; icon: "open_in_new"; label: I18n.t("referral_share"); filled: true; run: function() { referral.share() } }
                Action { objectName: "referral-qr-button"; icon: "dns"; label: I18n.t("referral_qr"); run: function() { referral.showQr() } }
            }
            RowLayout {
                Layout.fillWidth: true
                Text { text: I18n.t("referral_code_label"); color: "#9AB0D6"; font.family: Theme.fontFamily; font.pixelSize: 13 }
                Text {
                    objectName: "referralCode"
                    text: referral.code
                    color: "#AF8ADF"
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.weight: 800
                    font.letterSpacing: 2.4
                    KitTapArea {
                        anchors.fill: parent
                        anchors.margins: -4
                        label: I18n.t("referral_code_label") + " " + referral.code
                        onClicked: referral.copyCode()
                    }
                }
            }
        }

        // The money card.
        Card {
            objectName: "referral-money-card"
            Line { text: I18n.t("referral_balance_title"); color: "#9AB0D6"; font.pixelSize: 12 }
            Line { objectName: "referral-balance"; text: referral.moneyCard.balance || ""; font.pixelSize: 32; font.weight: 800 }
            Line {
                objectName: "referral-pending"
                visible: text.length > 0
                text: referral.moneyCard.pendingHint ? "\u25f7 " + referral.moneyCard.pendingHint : ""
                color: "#9AB0D6"
                font.pixelSize: 12
            }
            Repeater {
                model: referral.moneyCard.reserved || []
                delegate: ColumnLayout {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    Line { objectName: "referral-reserved-" + index; text: modelData.text; font.pixelSize: 12 }
                    SecondaryTextButton {
                        objectName: "referral-reserved-resume-" + index
                        visible: modelData.url.length > 0
                        label: I18n.t("bonus_resume")
                        callback: function() { referral.resumeReserved(modelData.url) }
                    }
                }
            }
            Action {
                objectName: "referral-spend"
                visible: referral.moneyCard.showSpend === true
                icon: "shopping_bag"
                label: I18n.t("bonus_services")
                filled: true
                run: function() { referral.spend() }
            }
            Action {
                objectName: "referral-payout-request"
                icon: "credit_card"
                label: I18n.t("referral_payout_request")
                filled: referral.moneyCard.payoutFilled === true
                run: function() { referral.openPayout() }
            }
            Line { text: referral.moneyCard.payoutHint || ""; color: "#7F93B8"; font.pixelSize: 11 }
            Rectangle {
                objectName: "referral-weekly-payout"
                visible: referral.moneyCard.weekly === true
                Layout.fillWidth: true
                implicitHeight: weeklyColumn.implicitHeight + 20
                radius: 12
                color: "#0E192D"
                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 10
                    KitIcon { name: "autorenew"; size: 18; color: "#AF8ADF" }
                    ColumnLayout {
                        id: weeklyColumn
                        Layout.fillWidth: true
                        Line { text: referral.moneyCard.weeklyLine || ""; font.pixelSize: 12 }
                        Line {
                            visible: text.length > 0
                            text: referral.moneyCard.walletLine || ""
                            color: "#3FBF7F"
                            font.pixelSize: 12
                        }
                    }
                }
            }
        }

        ReferralProgramGuide { paragraphs: referral.guide }

        Banner { objectName: "referralNotice"; visible: referral.notice.length > 0; text: referral.notice; tone: "#3FBF7F" }
        Banner { objectName: "referralBanner"; visible: referral.error.length > 0; text: referral.error; tone: "#E5484D" }

            ColumnLayout {
                id: tabs
                objectName: "referralTabs"
                property int index: 0
                onIndexChanged: referral.tabSelected(index)
                readonly property var rows: index === 0 ? referral.people
                                          : index === 1 ? referral.rewards : referral.payouts
                visible: referral.loaded
                Layout.fillWidth: true
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 44
                    Repeater {
                        model: ["referral_tab_people", "referral_tab_rewards", "referral_tab_payouts"]
                        delegate: Rectangle {
                            required property string modelData
                            required property int index
                            objectName: "referralTab" + index
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            radius: 22
                            color: tabs.index === index ? "#4265E8" : "transparent"
                            Text {
                                anchors.centerIn: parent
                                text: I18n.t(modelData)
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 12
                            }
                            MouseArea { anchors.fill: parent; onClicked: tabs.index = index }
                        }
                    }
                }
                Item {
                    objectName: "referralTabView"
                    Layout.fillWidth: true
                    Layout.preferredHeight: referral.tabHeight
                    clip: true
                    Text {
                        anchors.centerIn: parent
                        visible: tabs.rows.length === 0
                        text: tabs.index === 0 ? I18n.t("referral_people_empty")
                            : tabs.index === 1 ? I18n.t("referral_rewards_empty") : I18n.t("referral_payouts_empty")
                        color: "#9AB0D6"
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                    ListView {
                        anchors.fill: parent
                        spacing: 8
                        model: tabs.rows
                        delegate: Rectangle {
                            required property var modelData
                            required property int index
                            objectName: "referralRow" + index
                            width: ListView.view.width
                            height: 66
                            radius: 14
                            color: "#13233F"
                            border.color: "#30466B"
                            RowLayout {
                                anchors.fill: parent
                                anchors.margins: 12
                                spacing: 10
                                Text { text: modelData.icon; color: modelData.iconColor; font.pixelSize: 19 }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Line { text: modelData.title; elide: Text.ElideRight; wrapMode: Text.NoWrap; font.pixelSize: 14; font.weight: 600 }
                                    Line { text: modelData.subtitle; elide: Text.ElideRight; wrapMode: Text.NoWrap; color: "#9AB0D6"; font.pixelSize: 12 }
                                }
                                ColumnLayout {
                                    spacing: 2
                                    Text {
                                        Layout.alignment: Qt.AlignRight
                                        text: modelData.trailing
                                        color: modelData.trailingColor
                                        font.strikeout: modelData.strike
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 14
                                        font.bold: true
                                    }
                                    Text {
                                        Layout.alignment: Qt.AlignRight
                                        text: modelData.date
                                        color: "#9AB0D6"
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 11
                                    }
                                }
                            }
                            MouseArea {
                                anchors.fill: parent
                                enabled: modelData.payoutId !== undefined && modelData.payoutId !== null
                                onClicked: referral.cancelPayout(modelData.payoutId)
                            }
                            RemoteFocus {
                                objectName: "referralRowFocus" + index
                                press: modelData.payoutId !== undefined && modelData.payoutId !== null
                                       ? function() { referral.cancelPayout(modelData.payoutId) } : null
                            }
                        }
                    }
                }
            }
    }
    }

    PrimaryLoading {
        objectName: "referralLoading"
        anchors.centerIn: parent
        size: 40
        visible: referral.loading
    }

    ColumnLayout {
        objectName: "referralError"
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 12
        visible: !referral.loading && !referral.loaded
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "\u2601"
            color: "#9AB0D6"
            font.pixelSize: 48
        }
        Line {
            objectName: "referralErrorText"
            horizontalAlignment: Text.AlignHCenter
            text: referral.error.length > 0 ? referral.error : I18n.t("unknown_error_2")
        }
        SecondaryTextButton {
            objectName: "referralRetry"
            Layout.alignment: Qt.AlignHCenter
            label: I18n.t("try_again")
            callback: function() { referral.load() }
        }
    }
}
