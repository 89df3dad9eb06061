import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The product and its version, the sites, the documents and the contacts.
Rectangle {
    id: page
    objectName: "aboutPage"
    readonly property alias state: about
    color: Theme.pageBase
    AboutPageState {
        id: about
        onAlert: (title, text) => { alertDialog.title = title; alertDialog.message = text; alertDialog.open() }
    }
    Component.onCompleted: Qt.callLater(about.start)
    AppConfirmDialog {
        id: alertDialog
        objectName: "about-alert"
        confirmLabel: "OK"
        showCancel: false
    }
    component SiteLink: KitButton {
        id: link
        property string label
        property string host
        property string glyph
        property color accent: Theme.accentLight
        Layout.alignment: Qt.AlignHCenter
        width: column.width
        implicitHeight: 60
        Accessible.name: label + ", " + host
        background: Rectangle { radius: 18; color: "transparent"; border.color: Theme.navyBorder }
        TvFocusDecoration {
            objectName: "siteLinkFocusDecoration"
            anchors.fill: parent
            z: 1
            radius: 18
            visible: link.visualFocus
        }
        contentItem: RowLayout {
            spacing: 12
            Rectangle {
                Layout.leftMargin: 12
                implicitWidth: 34; implicitHeight: 34; radius: 10
                color: Qt.rgba(link.accent.r, link.accent.g, link.accent.b, 0.15)
                KitIcon { anchors.centerIn: parent; name: link.glyph; size: 18; color: link.accent }
            }
            Column {
                Layout.fillWidth: true
                Text { text: link.label; color: Theme.muted; font.family: Theme.fontFamily; font.pixelSize: 12 }
                Text { text: link.host; color: Theme.white; font.family: Theme.fontFamily; font.pixelSize: 15; font.weight: 600 }
            }
            KitIcon { Layout.rightMargin: 12; name: "open_in_new"; size: 16 }
        }
    }
    component Line: Text {
        width: column.width
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: body.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ColumnLayout {
            id: body
            x: 16
            y: 16
            width: scroller.width - 32
            spacing: 12
            PageHead { title: I18n.t("about") }
            Column {
                id: column
                Layout.alignment: Qt.AlignHCenter
                width: Math.min(320, body.width)
                Layout.preferredWidth: width
                spacing: 12
                RowLayout {
                    spacing: 12
                    // A layout sizes its children by their implicit size, the picture's own.
                    TolvanLogo { logoHeight: 48; Layout.preferredWidth: width; Layout.preferredHeight: height }
                    Column {
                        Text { objectName: "about-name"; text: I18n.t("tolvan_vpn"); color: Theme.white; font.family: Theme.fontFamily; font.pixelSize: 18; font.bold: true }
                        Text { objectName: "about-version"; text: about.versionLine; color: Theme.muted; font.family: Theme.fontFamily; font.pixelSize: 13 }
                    }
                }
                Line { text: I18n.t("designed_to_make_your_online_experience_safer_faster_and_more_private") }
                SiteLink {
                    objectName: "about-official-website"
                    label: I18n.t("about_official_website"); host: about.officialHost; glyph: "public"
                    callback: function() { about.openOfficial() }
                }
                SiteLink {
                    objectName: "about-mirror-website"
                    label: I18n.t("about_mirror_website"); host: about.mirrorHost; glyph: "public"; accent: "#4caf50"
                    callback: function() { about.openMirror() }
                }
                SecondaryTextButton {
                    objectName: "about-privacy"
                    width: column.width
                    label: I18n.t("privacy_policy")
                    callback: function() { about.openSitePage("/privacy-policy") }
                }
                SecondaryTextButton {
                    objectName: "about-terms"
                    width: column.width
                    label: I18n.t("terms_of_use")
                    callback: function() { about.openSitePage("/terms-of-use") }
                }
                TrustpilotReviewCard {
                    width: column.width
                    title: I18n.t("about_trustpilot_title")
                    body: I18n.t("about_trustpilot_description")
                    buttonLabel: I18n.t("about_trustpilot_action")
                    failureMessage: I18n.t("about_trustpilot_unavailable")
                }
                Line { text: I18n.t("contact_us"); color: Theme.white; font.bold: true }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 16
                    SecondaryTextButton { objectName: "about-support-bot"; label: "Telegram"; callback: function() { about.openSupportBot() } }
                    SecondaryTextButton { objectName: "about-mail"; label: I18n.t("support_email"); callback: function() { about.openMail() } }
                }
                GridLayout {
                    anchors.horizontalCenter: parent.horizontalCenter
                    columns: 3
                    columnSpacing: 8
                    rowSpacing: 8
                    Repeater {
                        model: [["telegram", "Telegram"], ["instagram", "Instagram"], ["facebook", "Facebook"],
                                ["x", "X"], ["linkedin", "LinkedIn"]]
                        delegate: SecondaryTextButton {
                            required property var modelData
                            objectName: "about-social-" + modelData[0]
                            label: modelData[1]
                            callback: function() { about.openSocial(modelData[0]) }
                        }
                    }
                }
                Line { text: "© 2026 TolvanVPN"; font.pixelSize: 11 }
                Line { text: I18n.t("all_rights_reserved"); font.pixelSize: 11 }
            }
        }
    }
}
