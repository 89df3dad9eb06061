import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The settings hub: the account card (or the guest's sign-in), the account's
// destinations, the app, VPN and help rows and the account deletion.
Rectangle {
    id: page
    objectName: "settingsPage"
    // Its onSignedOut() runs after a successful sign-out.
    property QtObject home: null
    readonly property alias state: settings
    color: Theme.pageBase

    SettingsPageState {
        id: settings
        signedOutTarget: page.home
        onSignedOut: page.close(undefined)
        onCloseWith: (result) => page.close(result)
    }
    Component.onCompleted: Qt.callLater(settings.shown)

    function close(result) {
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    AppConfirmDialog {
        id: logoutConfirm
        title: I18n.t("logout")
        message: I18n.t("are_you_sure_you_want_to_logout")
        confirmKey: "settings-logout-confirm"
        confirmLabel: I18n.t("logout")
        danger: true
        onFinished: (result) => { if (result === true) settings.signOut() }
    }

    BatterySaverSheet {
        id: batterySheet
        settings: page.state
    }
    OrvixDiagnosticsSheet {
        id: diagnosticsSheet
        onDone: settings.reloadOrvixMode()
    }

    component SectionHeader: Text {
        Layout.fillWidth: true
        Layout.leftMargin: 22
        Layout.rightMargin: 22
        Layout.topMargin: 10
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 12
        font.bold: true
        font.letterSpacing: 1.4
        font.capitalization: Font.AllUppercase
    }
    // The rows of a card with a divider between two neighbours.
    component GroupCard: Rectangle {
        default property alias rows: column.data
        Layout.fillWidth: true
        implicitHeight: column.implicitHeight
        radius: 16
        color: Theme.navy
        border.color: Theme.navyBorder
        border.width: 1
        clip: true
        Column {
            id: column
            width: parent.width
        }
    }
    component Divider: Rectangle {
        x: 58
        width: parent ? parent.width - 72 : 0
        height: visible ? 1 : 0
        color: Theme.navyBorder
    }
    component PillBadge: Rectangle {
        property string text
        property bool highlighted: false
        implicitWidth: Math.min(pillText.implicitWidth + 14, 140)
        implicitHeight: pillText.implicitHeight + 6
        radius: 8
        color: "transparent"
        border.width: 1
        border.color: highlighted ? "#4caf50" : Theme.accentLight
        Text {
            id: pillText
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width - 14)
            text: parent.text
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: parent.border.color
            font.family: Theme.fontFamily
            font.pixelSize: 11
            font.bold: true
        }
    }
    component IconBadge: Rectangle {
        property string icon
        property color tint: Theme.accentLight
        property real box: 34
        implicitWidth: box
        implicitHeight: box
        radius: 10
        color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
        border.width: 1
        border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.35)
        KitIcon { anchors.centerIn: parent; name: parent.icon; size: parent.box * 0.53; color: parent.tint }
    }
    component BentoTile: TvFocusRing {
        id: tile
        property string icon
        property color accent: Theme.accentLight
        property string badge
        property bool badgeHighlighted: false
        property string title
        property string subtitle
        property var tapAction: null
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        Layout.fillHeight: true
        Layout.minimumHeight: 96
        implicitHeight: Math.max(96, tileColumn.implicitHeight + 22)
        radius: 14
        KitButton {
            id: tileButton
            anchors.fill: parent
            callback: tile.tapAction
            Accessible.name: tile.subtitle.length > 0 ? tile.title + ", " + tile.subtitle : tile.title
            background: Rectangle {
                radius: 14
                color: tileButton.down ? "#22304f" : Theme.navy
                border.width: 1
                border.color: Theme.navyBorder
            }
            contentItem: Item {}
        }
        ColumnLayout {
            id: tileColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            anchors.topMargin: 11
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                IconBadge { icon: tile.icon; tint: tile.accent; box: 32 }
                Item { Layout.fillWidth: true }
                PillBadge {
                    Layout.maximumWidth: tileColumn.width - 40
                    text: tile.badge
                    highlighted: tile.badgeHighlighted
                }
            }
            Text {
                Layout.fillWidth: true
                text: tile.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.bold: true
            }
            Text {
                Layout.fillWidth: true
                text: tile.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 5
                elide: Text.ElideRight
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 11
            }
        }
    }
    component ProfilePill: TvFocusRing {
        id: pill
        property string icon
        property string label
        property var tapAction: null
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 36
        radius: 10
        KitButton {
            id: pillButton
            anchors.fill: parent
            callback: pill.tapAction
            Accessible.name: pill.label
            background: Rectangle {
                radius: 10
                color: pillButton.down ? "#22304f" : "transparent"
                border.width: 1
                border.color: Theme.navyBorder
            }
            contentItem: RowLayout {
                spacing: 6
                Item { Layout.fillWidth: true }
                KitIcon { name: pill.icon; size: 15 }
                Text {
                    text: pill.label
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    font.weight: 600
                }
                Item { Layout.fillWidth: true }
            }
        }
    }
    component SettingsRow: TextByIconTile {
        id: row
        property string icon
        property string pill: ""
        property bool pillHighlighted: false
        width: parent ? parent.width : 0
        leading: Component { IconBadge { icon: row.icon } }
        trailing: row.pill !== "" ? pillComponent : null
        trailingArrowAsset: "chevron"
        property Component pillComponent: Component {
            PillBadge { objectName: row.objectName + "-pill"; text: row.pill; highlighted: row.pillHighlighted }
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: body.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            x: 16
            y: 16
            width: scroller.width - 32
            spacing: 12

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                PrimaryIconButton {
                    objectName: "settingsBack"
                    icon: "back"
                    tooltip: I18n.t("back")
                    callback: function() { page.close(undefined) }
                }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("settings_title")
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 22
                    font.bold: true
                }
            }

            // --- the account area
            SecondaryTextButton {
                objectName: "settings-login"
                Layout.fillWidth: true
                visible: settings.accountPhase === "guest"
                label: I18n.t("login")
                callback: function() { settings.signIn() }
            }
            RowLayout {
                objectName: "settings-account-loading"
                visible: settings.accountPhase === "loading"
                spacing: 10
                KitBusyIndicator { implicitWidth: 22; implicitHeight: 22; running: parent.visible }
                Text { text: I18n.t("loading"); color: Theme.muted; font.family: Theme.fontFamily; font.pixelSize: 14 }
            }
            Rectangle {
                objectName: "settings-account-card"
                Layout.fillWidth: true
                visible: settings.accountPhase === "card"
                implicitHeight: cardColumn.implicitHeight + 26
                radius: 18
                color: Theme.navy
                border.width: 1
                border.color: Theme.navyBorder
                ColumnLayout {
                    id: cardColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.leftMargin: 14
                    anchors.rightMargin: 14
                    anchors.topMargin: 13
                    spacing: 10
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        Rectangle {
                            implicitWidth: 42
                            implicitHeight: 42
                            radius: 21
                            color: Theme.mutedBlue
                            KitIcon { anchors.centerIn: parent; name: "person"; size: 18 }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                objectName: "settings-account-email"
                                Layout.fillWidth: true
                                text: settings.account.email || ""
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 16
                                font.bold: true
                            }
                            Flow {
                                Layout.fillWidth: true
                                spacing: 10
                                Text {
                                    objectName: "settings-account-client-id"
                                    text: I18n.t("client_id") + " " + (settings.account.clientId || "")
                                    textFormat: Text.PlainText
                                    color: Theme.muted
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 12
                                }
                                Text {
                                    objectName: "settings-account-credits"
                                    text: I18n.t("credits") + " " + (settings.account.currency || "")
                                          + " " + (settings.account.credits || "")
                                    textFormat: Text.PlainText
                                    color: "#4caf50"
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 12
                                    font.bold: true
                                }
                            }
                        }
                        PrimaryIconButton {
                            objectName: "settings-logout-button"
                            icon: "logout"
                            tooltip: I18n.t("logout")
                            enabled: !settings.signingOut
                            callback: function() { logoutConfirm.open() }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        ProfilePill {
                            objectName: "settings-email-change"
                            visible: settings.emailChangeOffered
                            icon: "inbox"
                            label: I18n.t("email_change_menu")
                            tapAction: function() { settings.openEmailChange() }
                        }
                        ProfilePill {
                            objectName: "accounts-companies"
                            visible: settings.companyEntry
                            icon: "swap"
                            label: I18n.t("accounts_title")
                            tapAction: function() { settings.openAccounts() }
                        }
                    }
                }
            }
            ColumnLayout {
                objectName: "settings-account-failed"
                Layout.fillWidth: true
                visible: settings.accountPhase === "failed"
                spacing: 8
                Text {
                    Layout.fillWidth: true
                    text: settings.accountError
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: "#E57373"
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    ProfilePill {
                        objectName: "settings-account-retry"
                        icon: "refresh"
                        label: I18n.t("get_user_data")
                        tapAction: function() { settings.reloadAccount() }
                    }
                    ProfilePill {
                        objectName: "settings-account-login"
                        icon: "person"
                        label: I18n.t("login")
                        tapAction: function() { settings.signIn() }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    ProfilePill {
                        visible: settings.emailChangeOffered
                        icon: "inbox"
                        label: I18n.t("email_change_menu")
                        tapAction: function() { settings.openEmailChange() }
                    }
                    ProfilePill {
                        visible: settings.companyEntry
                        icon: "swap"
                        label: I18n.t("accounts_title")
                        tapAction: function() { settings.openAccounts() }
                    }
                }
            }
            GiftAccountEntry {
                visible: settings.signedIn
                tapAction: function() { settings.openGifts("account") }
            }
            Text {
                objectName: "settings-error"
                Layout.fillWidth: true
                visible: settings.error !== ""
                text: settings.error
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: "#E57373"
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }

            // --- the destinations
            GridLayout {
                Layout.fillWidth: true
                visible: settings.signedIn
                columns: 2
                rowSpacing: 10
                columnSpacing: 10
                BentoTile {
                    objectName: "settings-subscriptions"
                    icon: "credit_card"
                    badge: settings.subscriptionsBadge
                    badgeHighlighted: true
                    title: I18n.t("recurring_settings_title")
                    subtitle: I18n.t("recurring_settings_subtitle")
                    tapAction: function() { settings.open("subscriptions") }
                }
                BentoTile {
                    objectName: "settings-service-history"
                    icon: "clock"
                    badge: I18n.t("settings_badge_history")
                    title: I18n.t("service_history_title")
                    subtitle: I18n.t("service_history_subtitle")
                    tapAction: function() { settings.open("history") }
                }
                BentoTile {
                    objectName: "settings-sharing"
                    icon: "people"
                    badge: I18n.t("settings_badge_sharing")
                    title: I18n.t("share_nav_title")
                    subtitle: I18n.t("share_nav_subtitle")
                    tapAction: function() { settings.openSharing() }
                }
                BentoTile {
                    objectName: "settings-devices"
                    icon: "phonelink_setup"
                    badge: I18n.t("settings_badge_devices")
                    title: I18n.t("devices_nav_title")
                    subtitle: I18n.t("devices_nav_subtitle")
                    tapAction: function() { settings.open("devices") }
                }
                BentoTile {
                    objectName: "settings-external-server"
                    icon: "dns"
                    badge: I18n.t("settings_badge_external_vpn")
                    title: I18n.t("external_server_title")
                    subtitle: I18n.t("external_server_subtitle")
                    tapAction: function() { settings.open("external") }
                }
                BentoTile {
                    objectName: "settings-referral"
                    icon: "referral"
                    badge: I18n.t("settings_badge_referral")
                    title: I18n.t("referral_settings_entry")
                    subtitle: I18n.t("referral_settings_subtitle")
                    tapAction: function() { settings.open("referral") }
                }
            }
            GroupCard {
                visible: !settings.signedIn
                SettingsRow {
                    objectName: "settings-external-server-guest"
                    icon: "dns"
                    title: I18n.t("external_server_title")
                    subtitle: I18n.t("external_server_subtitle")
                    callback: function() { settings.open("external") }
                }
                Divider {}
                SettingsRow {
                    objectName: "settings-gifts"
                    icon: "gift"
                    title: I18n.t("gift_hub_title")
                    subtitle: I18n.t("gift_hub_subtitle")
                    callback: function() { settings.openGifts("settings") }
                }
            }

            // --- the app
            SectionHeader { text: I18n.t("settings_section_app") }
            GroupCard {
                SettingsRow {
                    objectName: "settings-notifications"
                    icon: "notifications_none"
                    title: I18n.t("notifications_settings_title")
                    subtitle: I18n.t("notifications_settings_subtitle")
                    pill: settings.notificationsEnabled ? I18n.t("settings_badge_on") : I18n.t("settings_badge_off")
                    pillHighlighted: settings.notificationsEnabled
                    callback: function() {
                        if (typeof navigator !== "undefined" && navigator) settings.openNotifications(navigator)
                    }
                }
                Divider {}
                SettingsRow {
                    objectName: "settings-language"
                    icon: "public"
                    title: I18n.t("change_language")
                    subtitle: I18n.t("change_language_subtitle")
                    pill: settings.languageLabel
                    callback: function() { settings.open("language") }
                }
                Divider { visible: settings.trayRow }
                SettingsRow {
                    objectName: "settings-tray"
                    visible: settings.trayRow
                    height: visible ? implicitHeight : 0
                    icon: "tune"
                    title: I18n.t("tray_settings")
                    subtitle: I18n.t("tray_settings_subtitle")
                    callback: function() { settings.open("tray") }
                }
            }

            // --- the VPN
            SectionHeader { text: I18n.t("settings_section_vpn") }
            GroupCard {
                SettingsRow {
                    objectName: "settings-local-dns"
                    visible: settings.signedIn
                    height: visible ? implicitHeight : 0
                    icon: "dns"
                    title: I18n.t("local_dns_title")
                    subtitle: I18n.t("local_dns_rules")
                    callback: function() { settings.open("local-dns") }
                }
                Divider { visible: settings.signedIn && settings.batterySaverRow }
                SettingsRow {
                    objectName: "settings-battery-saver"
                    visible: settings.batterySaverRow
                    height: visible ? implicitHeight : 0
                    icon: "battery"
                    title: I18n.t("battery_saver_title")
                    subtitle: settings.batterySaverApplying ? I18n.t("battery_saver_applying")
                                                            : I18n.t("battery_saver_subtitle")
                    badge: Component { OrvixBadge { compact: true } }
                    trailingArrowAsset: ""
                    trailing: Component {
                        BatterySaverSwitch {
                            objectName: "battery-saver-toggle"
                            settings: page.state
                        }
                    }
                    callback: function() { batterySheet.open() }
                }
                Divider { visible: settings.signedIn || settings.batterySaverRow }
                SettingsRow {
                    objectName: "settings-cli-control"
                    icon: "build"
                    title: I18n.t("cli_control_title")
                    subtitle: I18n.t("cli_control_description")
                    trailingArrowAsset: ""
                    trailing: Component {
                        KitSwitch {
                            objectName: "windows-cli-control-toggle"
                            Accessible.name: I18n.t("cli_control_title")
                            checked: settings.cliControl
                            onToggled: settings.setCliControl(checked)
                        }
                    }
                    callback: function() { settings.setCliControl(!settings.cliControl) }
                }
                Divider {}
                SettingsRow {
                    objectName: "settings-orvix-diagnostics"
                    icon: "analytics"
                    title: I18n.t("orvix_diagnostic")
                    subtitle: I18n.t("orvix_diagnostic_subtitle")
                    pill: settings.orvixModeBadge
                    pillHighlighted: settings.orvixMode !== "auto"
                    callback: function() { diagnosticsSheet.open() }
                }
            }

            // --- help
            SectionHeader { text: I18n.t("settings_section_help") }
            GroupCard {
                SettingsRow {
                    objectName: "settings-support"
                    icon: "support_agent"
                    title: I18n.t("support_title")
                    subtitle: I18n.t("support_settings_subtitle")
                    callback: function() { settings.open("support") }
                }
                Divider { visible: !TvDevice.tv }
                UpdateSettingsTile {
                    width: parent ? parent.width : 0
                    visible: !TvDevice.tv
                    height: visible ? implicitHeight : 0
                }
                Divider {}
                SettingsRow {
                    objectName: "settings-about"
                    icon: "help_outline"
                    title: I18n.t("about_app")
                    subtitle: settings.aboutSubtitle
                    pill: settings.aboutVersionBadge
                    callback: function() { settings.open("about") }
                }
            }

            SecondaryTextButton {
                objectName: "settings-delete-account"
                Layout.fillWidth: true
                visible: settings.signedIn
                label: I18n.t("delete_account_title")
                callback: function() { settings.openDeleteAccount() }
            }
        }
    }
}
