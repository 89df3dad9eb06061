import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The waiting notice of a service still being set up: the message, the
// expected or overdue time, the progress so far and, when overdue, support.
ColumnLayout {
    id: root
    objectName: "vpn-provisioning-notice"
    property var notice: null
    spacing: 4

    Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: root.notice ? root.notice.message : ""
        textFormat: Text.PlainText
        color: "#FFD54F"
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    Text {
        objectName: "vpn-provisioning-wait"
        Layout.fillWidth: true
        visible: text.length > 0
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: root.notice ? root.notice.waitLine : ""
        textFormat: Text.PlainText
        color: root.notice && root.notice.overdue ? "#FF8A80" : "#9FB3D1"
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
    KitProgressBar {
        objectName: "vpn-provisioning-progress"
        Layout.fillWidth: true
        Layout.preferredHeight: 4
        visible: root.notice !== null && !root.notice.overdue && root.notice.elapsedKnown
        indeterminate: root.notice !== null && root.notice.progress < 0
        value: root.notice && root.notice.progress >= 0 ? root.notice.progress : 0
    }
    Text {
        objectName: "vpn-provisioning-elapsed"
        Layout.fillWidth: true
        visible: root.notice !== null && !root.notice.overdue && root.notice.elapsedKnown
        horizontalAlignment: Text.AlignHCenter
        text: root.notice ? root.notice.elapsedLine : ""
        textFormat: Text.PlainText
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
    NoticeTextButton {
        objectName: "vpn-provisioning-support-button"
        Layout.alignment: Qt.AlignHCenter
        visible: root.notice !== null && root.notice.overdue
        label: I18n.strings["vpn_provisioning_contact_support"] || "vpn_provisioning_contact_support"
        tint: "#FF8A80"
        outlined: true
        callback: function() { root.notice.contactSupport() }
    }

    NoticeImpression {
        target: root
        enabled: root.notice !== null
        reason: root.notice ? root.notice.noticeReason : ""
        severity: root.notice ? root.notice.noticeSeverity : "warning"
        presentation: "banner"
        identity: root.notice ? [root.notice.serviceId, root.notice.noticeReason] : []
        serviceId: root.notice ? root.notice.serviceId : ""
    }
}
