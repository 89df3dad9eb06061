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
