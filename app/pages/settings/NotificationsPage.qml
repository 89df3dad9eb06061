import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The notification settings: the master switch, the desktop's permission,
// the reminder categories, their frequency and quiet hours, a test notice.
// The controls below the master switch are dimmed and ignore taps while it
// is off.
Rectangle {
    id: page
    objectName: "notificationsPage"
    color: Theme.pageBase
    readonly property NotificationsPageState state: notifications

    NotificationsPageState { id: notifications }
    // The navigator that shows the page, once: a permission step ends when the page is no longer on top.
    Component.onCompleted: notifications.navigator = typeof navigator !== "undefined" ? navigator : null

    component Card: Rectangle {
        default property alias content: column.data
        Layout.fillWidth: true
        implicitHeight: column.implicitHeight + 24
        radius: 12
        color: Theme.navy
        border.color: Theme.navyBorder
        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            spacing: 8
        }
    }
    component Label: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    component SettingSwitch: RowLayout {
        id: row
        property string title
        property string description
        property bool checked
        property bool active: true
        signal toggled(bool on)
        Layout.fillWidth: true
        opacity: active ? 1 : 0.4
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label { text: row.title; font.bold: true }
            Label { text: row.description; color: Theme.muted; font.pixelSize: 12 }
        }
        KitSwitch {
            objectName: row.objectName + "-switch"
            Accessible.name: row.title
            Accessible.description: row.description
            enabled: row.active
            checked: row.checked
            onToggled: row.toggled(checked)
        }
    }

    ColumnLayout {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 24
        spacing: 16
        RowLayout {
            spacing: 12
            PrimaryIconButton {
                objectName: "notificationsBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
            }
            Label {
                text: I18n.t("notifications_settings_title")
                font.pixelSize: 22
                font.bold: true
            }
        }
    }
    KitBusyIndicator {
        objectName: "notificationsLoading"
        anchors.centerIn: parent
        visible: notifications.loading
        running: visible
    }
    Flickable {
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        visible: !notifications.loading
        contentHeight: body.implicitHeight
        clip: true
        ColumnLayout {
            id: body
            width: parent.width
            spacing: 12
            Card {
                SettingSwitch {
                    objectName: "notifications-master"
                    title: I18n.t("notifications_master_title")
                    description: I18n.t("notifications_master_desc")
                    checked: notifications.enabled
                    onToggled: (on) => notifications.setEnabled(on)
                }
            }
            Card {
                objectName: "notificationsPermissionCard"
                Label { text: I18n.t("notifications_permission_title"); font.bold: true }
                Label {
                    objectName: "notificationsPermissionStatus"
                    text: (notifications.permission === "granted" ? "✓ " : "")
                          + (notifications.permission === "granted"
                             ? I18n.t("notifications_permission_granted")
                             : notifications.permission === "denied"
                               ? I18n.t("notifications_permission_denied")
                               : I18n.t("notifications_permission_unknown"))
                    color: notifications.permission === "granted" ? Theme.white : Theme.muted
                }
                SecondaryTextButton {
                    objectName: "notifications-permission-request"
                    Layout.fillWidth: true
                    visible: notifications.permission !== "granted"
                    label: notifications.permission === "denied"
                           ? I18n.t("notifications_open_system_settings")
                           : I18n.t("notifications_permission_request")
                    callback: function() { notifications.permissionAction() }
                }
            }
            Card {
                Label { text: I18n.t("notifications_categories_title"); font.bold: true }
                Repeater {
                    // Each text by its whole key, so that the translation check sees it.
                    model: [
                        { name: "onboarding", title: I18n.t("notifications_cat_onboarding_title"),
                          desc: I18n.t("notifications_cat_onboarding_desc") },
                        { name: "checkout", title: I18n.t("notifications_cat_checkout_title"),
                          desc: I18n.t("notifications_cat_checkout_desc") },
                        { name: "renewal", title: I18n.t("notifications_cat_renewal_title"),
                          desc: I18n.t("notifications_cat_renewal_desc") },
                        { name: "reengagement", title: I18n.t("notifications_cat_reengagement_title"),
                          desc: I18n.t("notifications_cat_reengagement_desc") }
                    ]
                    delegate: SettingSwitch {
                        required property var modelData
                        objectName: "notifications-cat-" + modelData.name
                        title: modelData.title
                        description: modelData.desc
                        checked: notifications[modelData.name]
                        active: notifications.enabled
                        onToggled: (on) => notifications.setCategory(modelData.name, on)
                    }
                }
            }
            Card {
                opacity: notifications.enabled ? 1 : 0.4
                Label { text: I18n.t("notifications_frequency_title"); font.bold: true }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: ["rare", "normal", "frequent"]
                        delegate: Rectangle {
                            id: segment
                            required property string modelData
                            readonly property bool chosen: notifications.frequency === modelData
                            objectName: "notifications-frequency-" + modelData
                            Layout.fillWidth: true
                            implicitHeight: 36
                            radius: 8
                            color: chosen ? (notifications.enabled ? Theme.accentBlue : Theme.mutedBlue)
                                          : "transparent"
                            border.color: Theme.navyBorder
                            Label {
                                id: segmentLabel
                                anchors.centerIn: parent
                                width: implicitWidth
                                horizontalAlignment: Text.AlignHCenter
                                text: segment.modelData === "rare"
                                      ? I18n.t("notifications_frequency_rare")
                                      : segment.modelData === "normal"
                                        ? I18n.t("notifications_frequency_normal")
                                        : I18n.t("notifications_frequency_frequent")
                            }
                            KitTapArea {
                                anchors.fill: parent
                                radius: 8
                                label: segmentLabel.text
                                enabled: notifications.enabled
                                onClicked: notifications.setFrequency(segment.modelData)
                            }
                        }
                    }
                }
                Label {
                    text: notifications.frequency === "rare"
                          ? I18n.t("notifications_frequency_desc_rare")
                          : notifications.frequency === "normal"
                            ? I18n.t("notifications_frequency_desc_normal")
                            : I18n.t("notifications_frequency_desc_frequent")
                    color: Theme.muted
                    font.pixelSize: 12
                }
            }
            Card {
                SettingSwitch {
                    objectName: "notifications-quiet-hours"
                    title: I18n.t("notifications_quiet_hours_title")
                    description: I18n.t("notifications_quiet_hours_desc",
                                        {"start": notifications.quietStart, "end": notifications.quietEnd})
                    checked: notifications.quietHours
                    active: notifications.enabled
                    onToggled: (on) => notifications.setQuietHours(on)
                }
            }
            SecondaryTextButton {
                objectName: "notifications-send-test"
                Layout.fillWidth: true
                label: I18n.t("notifications_send_test")
                callback: function() { notifications.sendTest() }
            }
            Label {
                objectName: "notificationsPlanned"
                text: I18n.t("notifications_planned_count", {"count": notifications.plannedCount})
                color: Theme.muted
            }
            Label {
                text: I18n.t("notifications_language_note")
                color: Theme.muted
                font.pixelSize: 12
            }
            Label {
                id: messageLine
                objectName: "notificationsMessage"
                visible: notifications.message !== ""
                horizontalAlignment: Text.AlignHCenter
                text: notifications.message
                color: "#E57373"
            }
            NoticeImpression {
                target: messageLine
                enabled: notifications.errorReason !== ""
                reason: notifications.errorReason
                severity: "error"
                presentation: "inline"
                identity: [notifications.errorReason, notifications.errorIdentity]
            }
        }
    }
}
