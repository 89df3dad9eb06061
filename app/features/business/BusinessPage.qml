import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The accounts page: the saved accounts with their switch, the current
// account's organizations, its pending invitations and the add button.
Rectangle {
    id: page
    objectName: "businessPage"
    color: Theme.pageBase
    required property var model

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: page.width - 48
            spacing: 12
            PrimaryIconButton {
                objectName: "businessBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
            }
            Line {
                text: I18n.t("accounts_title")
                font.pixelSize: 24
                font.bold: true
            }
            Line {
                objectName: "businessPageError"
                visible: page.model.error.length > 0
                text: page.model.error
                color: "#E57373"
                horizontalAlignment: Text.AlignHCenter
            }
            SecondaryTextButton {
                objectName: "businessPageRetry"
                visible: page.model.error.length > 0 && page.model.retryId.length > 0
                enabled: !page.model.busy
                label: I18n.t("retry")
                callback: function() { page.model.retry() }
            }
            Repeater {
                model: page.model.accounts
                delegate: Rectangle {
                    id: card
                    required property var modelData
                    readonly property bool isCurrent: modelData.current === "true"
                    objectName: "businessAccount-" + modelData.id
                    Layout.fillWidth: true
                    implicitHeight: cardColumn.implicitHeight + 24
                    radius: 16
                    color: "#1d2f57"
                    ColumnLayout {
                        id: cardColumn
                        x: 16
                        y: 12
                        width: card.width - 32
                        spacing: 6
                        Line { text: card.modelData.email; font.bold: true }
                        RowLayout {
                            Layout.fillWidth: true
                            Line { text: I18n.t("accounts_personal"); color: Theme.muted }
                            Text {
                                objectName: "businessAccountCurrent"
                                visible: card.isCurrent
                                text: "✓"
                                color: "#7FD1A3"
                                font.pixelSize: 18
                            }
                            Line {
                                visible: !card.isCurrent && page.model.switchingId === card.modelData.id
                                Layout.fillWidth: false
                                text: I18n.t("accounts_switching")
                                color: Theme.muted
                            }
                            SecondaryTextButton {
                                objectName: "businessAccountSwitch"
                                visible: !card.isCurrent && page.model.switchingId !== card.modelData.id
                                enabled: !page.model.busy
                                label: I18n.t("accounts_switch")
                                callback: function() { page.model.switchTo(card.modelData.id) }
                            }
                        }
                        Repeater {
                            model: card.isCurrent ? page.model.organizations : []
                            delegate: Line {
                                required property var modelData
                                required property int index
                                objectName: "businessOrganization-" + index
                                text: modelData.name + " · " + modelData.role
                                KitTapArea {
                                    anchors.fill: parent
                                    label: parent.text
                                    onClicked: page.model.openCompany(parent.index)
                                }
                            }
                        }
                    }
                }
            }
            KitBusyIndicator {
                visible: page.model.loading
                running: visible
                Layout.alignment: Qt.AlignHCenter
            }
            Line {
                objectName: "businessProfilesLoadFailed"
                visible: page.model.loadFailed
                text: I18n.t("business_profiles_load_failed")
                color: "#E57373"
            }
            Repeater {
                model: page.model.invitations
                delegate: CompanyInvitationCard {
                    required property var modelData
                    Layout.fillWidth: true
                    invitationId: modelData.id
                }
            }
            SecondaryTextButton {
                objectName: "businessAddAccount"
                Layout.fillWidth: true
                label: I18n.t("accounts_add")
                callback: function() { page.model.addAccount() }
            }
        }
    }
}
