import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// VPN sharing: the outgoing tab (the load of the shared VPNs, the people who
// use them, pending invitations) and the incoming tab (VPNs shared with the
// user, the share code). Every action button waits while another runs.
Rectangle {
    id: page
    objectName: "sharing-page"
    color: Theme.pageBase
    required property var model
    Component.onCompleted: {
        page.model.dialogContext = page
        page.model.start()
    }

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    component Note: Rectangle {
        id: note
        property string text
        property color tint
        Layout.fillWidth: true
        visible: text.length > 0
        implicitHeight: noteText.implicitHeight + 20
        radius: 12
        color: Qt.alpha(tint, 0.14)
        border.color: Qt.alpha(tint, 0.4)
        Text {
            id: noteText
            anchors.fill: parent
            anchors.margins: 10
            text: note.text
            color: note.tint
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
    }
    component SmallButton: Rectangle {
        id: small
        property string label
        property bool danger: false
        property var callback: null
        readonly property bool active: typeof callback === "function" && !page.model.busy
        implicitWidth: smallText.implicitWidth + 24
        implicitHeight: 32
        radius: 10
        color: "transparent"
        border.width: 1
        border.color: danger ? "#E5484D" : "#30466B"
        opacity: active ? 1 : 0.45
        Text {
            id: smallText
            anchors.centerIn: parent
            text: small.label
            color: small.danger ? "#E5484D" : Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        KitTapArea {
            anchors.fill: parent
            radius: 10
            label: small.label
            enabled: small.active
            onClicked: small.callback()
        }
    }
    component Pill: Rectangle {
        property string label
        property color tint
        implicitWidth: pillText.implicitWidth + 16
        implicitHeight: 22
        radius: 11
        color: Qt.alpha(tint, 0.16)
        Text {
            id: pillText
            anchors.centerIn: parent
            text: parent.label
            color: parent.tint
            font.family: Theme.fontFamily
            font.pixelSize: 11
            font.bold: true
        }
    }
    component Avatar: Rectangle {
        property string letter
        width: 40; height: 40; radius: 20
        color: "#0E192D"
        border.color: "#30466B"
        Text {
            anchors.centerIn: parent
            text: parent.letter
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }
    }
    component Card: Rectangle {
        default property alias content: cardColumn.data
        Layout.fillWidth: true
        implicitHeight: cardColumn.implicitHeight + 28
        radius: 16
        color: "#13233F"
        border.color: "#30466B"
        ColumnLayout {
            id: cardColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 14
            spacing: 6
        }
    }
    component WideButton: Rectangle {
        id: wide
        property string label
        property var callback: null
        Layout.fillWidth: true
        implicitHeight: 46
        radius: 12
        color: "#4265E8"
        opacity: page.model.busy ? 0.45 : 1
        Text {
            anchors.centerIn: parent
            text: wide.label
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.weight: 600
        }
        KitTapArea {
            anchors.fill: parent
            radius: 12
            label: wide.label
            enabled: !page.model.busy
            onClicked: wide.callback()
        }
    }
    component Empty: ColumnLayout {
        property string text
        Layout.fillWidth: true
        Line {
            horizontalAlignment: Text.AlignHCenter
            text: parent.text
            color: Theme.muted
            font.pixelSize: 14
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.DragOverBounds
        onDragEnded: if (contentY < -60) page.model.reload()
        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: page.width - 48
            spacing: 12

            PrimaryIconButton {
                objectName: "pageBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { navigator.pop() }
            }
            Line {
                objectName: "pageTitle"
                text: I18n.t("share_nav_title")
                font.pixelSize: 22
                font.bold: true
            }
            RowLayout {
                objectName: "sharing-tabs"
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: ["outgoing", "incoming"]
                    delegate: Rectangle {
                        required property string modelData
                        readonly property bool selected: page.model.incoming === (modelData === "incoming")
                        readonly property int count: modelData === "incoming" ? page.model.incomingCount
                                                                              : page.model.outgoingCount
                        objectName: "sharing-tab-" + modelData
                        Layout.fillWidth: true
                        implicitHeight: 38
                        radius: 19
                        color: selected ? "#4265E8" : "#0E192D"
                        Behavior on color { ColorAnimation { duration: 160 } }
                        Text {
                            anchors.centerIn: parent
                            text: (modelData === "incoming" ? I18n.t("sharing_tab_incoming")
                                                            : I18n.t("sharing_tab_outgoing"))
                                  + (parent.count > 0 ? "  " + parent.count : "")
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                        }
                        KitTapArea {
                            anchors.fill: parent
                            radius: 19
                            label: modelData === "incoming" ? I18n.t("sharing_tab_incoming")
                                                            : I18n.t("sharing_tab_outgoing")
                            onClicked: page.model.incoming = (modelData === "incoming")
                        }
                    }
                }
            }
            Note { objectName: "sharing-message"; text: page.model.message; tint: "#3FBF7F" }
            Note { objectName: "sharing-error"; text: page.model.error; tint: "#E5484D" }
            PrimaryLoading {
                objectName: "sharing-loading"
                visible: page.model.loading
                Layout.alignment: Qt.AlignHCenter
                size: 36
            }

            // Outgoing tab.
            ColumnLayout {
                visible: !page.model.loading && !page.model.incoming
                Layout.fillWidth: true
                spacing: 10
                ColumnLayout {
                    visible: page.model.loadCards.length > 0
                    Layout.fillWidth: true
                    spacing: 10
                    Line { text: I18n.t("share_load_section_title"); font.bold: true; font.pixelSize: 15 }
                    Line { text: I18n.t("share_load_section_hint"); color: Theme.muted }
                    Repeater {
                        model: page.model.loadCards
                        delegate: ShareLoadCard {
                            required property var modelData
                            Layout.fillWidth: true
                            view: modelData
                            onBuy: function() { page.model.buyMore() }
                        }
                    }
                    Line { text: I18n.t("sharing_people_title"); font.bold: true; font.pixelSize: 15 }
                }
                Empty {
                    objectName: "sharing-empty-outgoing"
                    visible: page.model.shareCards.length === 0 && page.model.inviteCards.length === 0
                    text: I18n.t("sharing_empty_outgoing")
                }
                Repeater {
                    model: page.model.shareCards
                    delegate: Card {
                        required property var modelData
                        objectName: "sharing-card-" + modelData.id
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 10
                            Avatar { letter: modelData.avatar }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Line { text: modelData.title; elide: Text.ElideRight; wrapMode: Text.NoWrap; font.bold: true }
                                Line { text: modelData.scopeLine; color: Theme.muted }
                            }
                            Pill { label: I18n.t("sharing_status_active"); tint: "#3FBF7F" }
                        }
                        Repeater {
                            model: modelData.badges
                            delegate: Pill {
                                required property var modelData
                                objectName: modelData.key
                                label: modelData.text
                                tint: "#AF8ADF"
                            }
                        }
                        Line { text: modelData.lastUse; color: Theme.muted; font.pixelSize: 12 }
                        PrimaryLoading { visible: modelData.busy; size: 20 }
                        Flow {
                            visible: !modelData.busy
                            Layout.fillWidth: true
                            spacing: 8
                            SmallButton {
                                objectName: "sharing-speed-limit-" + modelData.id
                                visible: modelData.speedButton
                                label: I18n.t("speed_limit_title")
                                callback: function() { page.model.openSpeedLimit(modelData.id) }
                            }
                            SmallButton {
                                objectName: "sharing-revoke-" + modelData.id
                                danger: true
                                label: I18n.t("sharing_revoke")
                                callback: function() { page.model.revoke(modelData.id) }
                            }
                        }
                    }
                }
                Repeater {
                    model: page.model.inviteCards
                    delegate: Card {
                        required property var modelData
                        objectName: "sharing-invite-" + modelData.id
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 10
                            Avatar { letter: "#" }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Line { text: modelData.title; font.bold: true }
                                Line { text: modelData.scopeLine; color: Theme.muted }
                            }
                            Pill { label: I18n.t("sharing_status_pending"); tint: "#8FA3C8" }
                        }
                        Line { objectName: "sharing-invite-expiry-" + modelData.id; text: modelData.expiry; color: Theme.muted; font.pixelSize: 12 }
                        PrimaryLoading { visible: modelData.busy; size: 20 }
                        SmallButton {
                            objectName: "sharing-cancel-invite-" + modelData.id
                            visible: !modelData.busy
                            label: I18n.t("sharing_cancel_invite")
                            callback: function() { page.model.cancelInvite(modelData.id) }
                        }
                    }
                }
                WideButton {
                    objectName: "sharing-share-subscription"
                    label: "+  " + I18n.t("share_subscription")
                    callback: function() { page.model.shareSubscription() }
                }
            }

            // Incoming tab.
            ColumnLayout {
                visible: !page.model.loading && page.model.incoming
                Layout.fillWidth: true
                spacing: 10
                Empty {
                    objectName: "sharing-empty-incoming"
                    visible: page.model.incomingCards.length === 0
                    text: I18n.t("sharing_empty_incoming")
                }
                Repeater {
                    model: page.model.incomingCards
                    delegate: Card {
                        required property var modelData
                        objectName: "sharing-incoming-" + modelData.id
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 10
                            Avatar { letter: modelData.avatar }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Line { text: modelData.title; elide: Text.ElideRight; wrapMode: Text.NoWrap; font.bold: true }
                                Line { text: modelData.scopeLine; color: Theme.muted }
                            }
                            Pill { label: modelData.servicesCount; tint: "#AF8ADF" }
                        }
                        Repeater {
                            model: modelData.speedLines
                            delegate: Line {
                                required property var modelData
                                objectName: modelData.key
                                text: "↯ " + modelData.text
                            }
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 6
                            Repeater {
                                model: modelData.chips
                                delegate: Pill { required property string modelData; label: modelData; tint: "#9AB0D6" }
                            }
                        }
                        PrimaryLoading { visible: modelData.busy; size: 20 }
                        SmallButton {
                            objectName: "sharing-leave-" + modelData.id
                            visible: !modelData.busy
                            danger: true
                            label: I18n.t("sharing_leave")
                            callback: function() { page.model.leave(modelData.id) }
                        }
                    }
                }
                WideButton {
                    objectName: "sharing-paste-code"
                    label: I18n.t("sharing_enter_code")
                    callback: function() { page.model.pasteCode() }
                }
            }
        }
    }
}
