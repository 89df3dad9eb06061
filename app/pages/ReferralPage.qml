import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The referral programme: the account's invitation link and code, each with
// a copy button; a spinner while the first load runs, an error state with a
// retry, and a failed reload's text above what is shown.
Rectangle {
    id: page
    objectName: "referralPage"
    color: Theme.pageBase

    ReferralPageState { id: referral }
    Component.onCompleted: referral.load()

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    component Field: Rectangle {
        id: field
        property string label
        property string value
        property string key
        property bool copied: false
        property var copy: null
        Layout.fillWidth: true
        implicitHeight: fieldColumn.implicitHeight + 24
        radius: 12
        color: "#13233F"
        border.width: 1
        border.color: "#30466B"
        ColumnLayout {
            id: fieldColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            spacing: 6
            Line { text: field.label; color: "#9AB0D6"; font.pixelSize: 12 }
            Line {
                objectName: "referral" + field.key
                text: field.value
                color: "#AF8ADF"
                font.pixelSize: 16
                font.bold: true
                wrapMode: Text.WrapAnywhere
            }
            SecondaryTextButton {
                objectName: "referralCopy" + field.key
                label: field.copied ? I18n.t("referral_copied") : I18n.t("referral_copy")
                callback: field.copy
            }
        }
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 12
        SecondaryTextButton {
            objectName: "pageBack"
            label: I18n.t("close")
            callback: function() { navigator.pop() }
        }
        Line {
            objectName: "pageTitle"
            text: I18n.t("referral_title")
            font.pixelSize: 22
            font.bold: true
        }
        Line {
            objectName: "referralBanner"
            visible: referral.loaded && referral.error.length > 0
            text: referral.error
            color: "#E5484D"
        }
        Field {
            visible: referral.loaded && referral.link.length > 0
            key: "Link"
            label: I18n.t("referral_link_label")
            value: referral.link
            copied: referral.copied === "link"
            copy: function() { referral.copyLink() }
        }
        Field {
            visible: referral.loaded && referral.code.length > 0
            key: "Code"
            label: I18n.t("referral_code_label")
            value: referral.code
            copied: referral.copied === "code"
            copy: function() { referral.copyCode() }
        }
        Line {
            objectName: "referralNotice"
            visible: referral.loaded && referral.notice.length > 0
            text: referral.notice
            color: "#3FBF7F"
        }
        ColumnLayout {
            id: tabs
            objectName: "referralTabs"
            property int index: 0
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
                        TapHandler { onTapped: tabs.index = index }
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
                        TapHandler {
                            enabled: modelData.payoutId !== undefined && modelData.payoutId !== null
                            onTapped: referral.cancelPayout(modelData.payoutId)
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
