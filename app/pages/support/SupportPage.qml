import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Writing to support and following the answers: the new-ticket form, the
// outcome of the last send, the user's tickets, and the other channels.
Rectangle {
    id: page
    objectName: "supportPage"
    property string source: "appSupport"
    property string initialMessage: ""
    property string initialCategory: "connection"
    // The route it was pushed under: the retention paths open it as "Retention Support".
    property string routeName: "Support Page"
    readonly property alias state: support
    color: Theme.pageBase

    SupportPageState {
        id: support
        source: page.source
        initialMessage: page.initialMessage
        initialCategory: page.initialCategory
        current: typeof navigator === "undefined" || !navigator || navigator.currentRoute === page.routeName
        onSnack: (text) => snackBar.show(text)
    }
    Component.onCompleted: Qt.callLater(support.start)

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    component Box: Rectangle {
        default property alias content: boxColumn.data
        property color tint: Theme.accentLight
        Layout.fillWidth: true
        implicitHeight: boxColumn.implicitHeight + 24
        radius: 12
        color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
        border.width: 1
        border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.4)
        ColumnLayout {
            id: boxColumn
            anchors.fill: parent
            anchors.margins: 12
            spacing: 8
        }
    }
    component Channels: RowLayout {
        Layout.fillWidth: true
        spacing: 10
        property string prefix: ""
        SecondaryTextButton {
            objectName: parent.prefix + "support-telegram"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            label: I18n.t("support_telegram")
            callback: function() { support.openTelegram() }
        }
        SecondaryTextButton {
            objectName: parent.prefix + "support-email"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            label: I18n.t("support_email")
            callback: function() { support.openEmail() }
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
                PrimaryIconButton {
                    objectName: "pageBack"
                    icon: "back"
                    tooltip: I18n.t("back")
                    callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
                }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("support_title")
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 22
                    font.bold: true
                }
            }

            Box {
                visible: !support.signedIn
                Line { objectName: "support-sign-in"; text: I18n.t("support_sign_in") }
            }

            // --- the new message, in the page's own column: a column nested
            // here kept the heights its wrapped lines had while the page was
            // still narrower, and its text ran under the ticket list.
            Line { visible: support.signedIn; text: I18n.t("support_new_title"); font.bold: true; font.pixelSize: 17 }
            Line { visible: support.signedIn; text: I18n.t("support_new_hint"); color: Theme.muted; font.pixelSize: 13 }
            Flow {
                visible: support.signedIn
                Layout.fillWidth: true
                // Bound, so that the column lays out again once the
                // chips have wrapped to its width.
                Layout.preferredHeight: implicitHeight
                spacing: 8
                Repeater {
                    model: [["connection", I18n.t("support_category_connection")],
                            ["billing", I18n.t("support_category_billing")],
                            ["account", I18n.t("support_category_account")],
                            ["other", I18n.t("support_category_other")]]
                    delegate: KitButton {
                        required property var modelData
                        objectName: "support-category-" + modelData[0]
                        Accessible.name: modelData[1]
                        enabled: !support.sending
                        callback: function() { support.category = modelData[0] }
                        background: Rectangle {
                            radius: 14
                            color: support.category === modelData[0] ? Theme.accentBlue : "transparent"
                            border.width: 1
                            border.color: Theme.navyBorder
                        }
                        contentItem: Text {
                            text: modelData[1]
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                            leftPadding: 12; rightPadding: 12; topPadding: 6; bottomPadding: 6
                        }
                    }
                }
            }
            TextArea {
                id: messageField
                objectName: "support-message"
                Accessible.name: I18n.t("support_new_title")
                Accessible.description: I18n.t("support_message_placeholder")
                visible: support.signedIn
                Layout.fillWidth: true
                Layout.minimumHeight: 96
                enabled: !support.sending
                text: support.message
                placeholderText: I18n.t("support_message_placeholder")
                placeholderTextColor: Theme.muted
                wrapMode: TextEdit.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
                onTextChanged: {
                    if (length > 4000) remove(4000, length)
                    support.message = text
                }
                background: Rectangle {
                    radius: 10
                    color: Theme.navy
                    border.color: Theme.navyBorder
                    TvFocusDecoration {
                        anchors.fill: parent
                        radius: 10
                        visible: messageField.activeFocus
                    }
                }
            }
            Line {
                visible: support.signedIn
                text: I18n.t("support_counter", {"n": support.message.length})
                color: Theme.muted
                font.pixelSize: 11
                horizontalAlignment: Text.AlignRight
            }
            Line {
                objectName: "support-open-hint"
                visible: support.signedIn && support.openHint !== ""
                text: support.openHint
                color: Theme.muted
                font.pixelSize: 13
            }
            Line {
                objectName: "support-message-empty"
                visible: support.signedIn && support.showEmpty
                text: I18n.t("support_message_empty")
                color: "#E57373"
            }
            Line {
                visible: support.signedIn && support.sending
                text: I18n.t("support_sending")
                color: Theme.muted
            }
            PrimaryTextButton {
                objectName: "support-send"
                Layout.fillWidth: true
                visible: support.signedIn && !support.sending
                label: I18n.t("support_send")
                callback: function() { support.send() }
            }

            Box {
                objectName: "support-outcome"
                visible: support.signedIn && support.sendOutcome !== ""
                tint: support.sendOutcome === "sent" ? "#6FD3A5"
                      : support.sendOutcome === "unavailable" ? "#F2B866" : "#E57373"
                Line { objectName: "support-outcome-text"; text: support.sendText }
                Channels { visible: support.sendOutcome === "unavailable"; prefix: "outcome-" }
            }

            // --- my tickets
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: Theme.sectionSpacing - body.spacing
                visible: support.signedIn
                Line { text: I18n.t("support_my_tickets"); font.bold: true; font.pixelSize: 17 }
                PrimaryIconButton {
                    objectName: "support-refresh"
                    icon: "refresh"
                    tooltip: I18n.t("support_refresh")
                    enabled: !support.loading
                    callback: function() { support.loadList() }
                }
            }
            Line {
                objectName: "support-tickets-stale"
                visible: support.signedIn && support.listStale
                text: I18n.t("support_tickets_failed")
                color: "#E57373"
            }
            KitBusyIndicator {
                visible: support.signedIn && support.loading && support.listOutcome === ""
                running: visible
                implicitWidth: 24
                implicitHeight: 24
            }
            RowLayout {
                visible: support.signedIn && support.listOutcome === "failed"
                Line { objectName: "support-tickets-failed"; text: I18n.t("support_tickets_failed"); color: "#E57373" }
                SecondaryTextButton {
                    objectName: "support-tickets-retry"
                    label: I18n.t("retry")
                    callback: function() { support.loadList() }
                }
            }
            Line {
                objectName: "support-no-tickets"
                visible: support.signedIn && !(support.loading && support.listOutcome === "")
                         && support.listOutcome !== "failed" && support.tickets.length === 0
                text: I18n.t("support_no_tickets")
                color: Theme.muted
            }
            Repeater {
                model: support.signedIn ? support.tickets : []
                delegate: Rectangle {
                    id: card
                    required property var modelData
                    objectName: "support-ticket-" + modelData.number
                    Layout.fillWidth: true
                    implicitHeight: cardColumn.implicitHeight + 24
                    radius: 14
                    color: Theme.navy
                    border.width: 1
                    border.color: Theme.navyBorder
                    ColumnLayout {
                        id: cardColumn
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 12
                        spacing: 6
                        RowLayout {
                            Layout.fillWidth: true
                            Line { text: card.modelData.head; font.bold: true }
                            Text {
                                objectName: "support-status-" + card.modelData.number
                                text: card.modelData.status
                                color: card.modelData.statusColor
                                font.family: Theme.fontFamily
                                font.pixelSize: 13
                            }
                        }
                        Line {
                            objectName: "support-new-reply-" + card.modelData.number
                            visible: card.modelData.newReply
                            text: I18n.t("support_new_reply")
                            color: "#6FD3A5"
                        }
                        Line { visible: text !== ""; text: card.modelData.date; color: Theme.muted; font.pixelSize: 12 }
                        Line { visible: text !== ""; text: card.modelData.continues; color: Theme.muted; font.pixelSize: 12 }
                        Line { visible: text !== ""; text: card.modelData.subject }
                        Repeater {
                            model: card.modelData.thread
                            delegate: ColumnLayout {
                                required property var modelData
                                Layout.fillWidth: true
                                spacing: 2
                                Line { text: parent.modelData.caption; color: Theme.muted; font.pixelSize: 11 }
                                TextEdit {
                                    Layout.fillWidth: true
                                    visible: text !== ""
                                    readOnly: true
                                    selectByMouse: true
                                    textFormat: TextEdit.PlainText
                                    wrapMode: TextEdit.Wrap
                                    text: parent.modelData.text
                                    color: parent.modelData.fromSupport ? Theme.white : "#c8d3e6"
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 14
                                }
                                Line {
                                    visible: parent.modelData.attachment
                                    text: I18n.t("support_reply_attachment")
                                    color: Theme.muted
                                    font.pixelSize: 12
                                }
                            }
                        }
                        Line { visible: text !== ""; text: card.modelData.hint; color: Theme.muted; font.pixelSize: 12 }
                        RowLayout {
                            objectName: "support-resolving-" + card.modelData.number
                            visible: card.modelData.resolving
                            KitBusyIndicator { implicitWidth: 18; implicitHeight: 18; running: parent.visible }
                            Line { text: I18n.t("support_resolve_applying"); color: Theme.muted }
                        }
                        Line {
                            objectName: "support-resolve-error-" + card.modelData.number
                            visible: text !== ""
                            text: card.modelData.resolveError
                            color: "#E57373"
                        }
                        Line {
                            objectName: "support-reply-result-" + card.modelData.number
                            visible: text !== ""
                            text: card.modelData.replyOk !== "" ? card.modelData.replyOk : card.modelData.replyError
                            color: card.modelData.replyOk !== "" ? "#6FD3A5" : "#E57373"
                        }
                        TextArea {
                            objectName: "support-reply-" + card.modelData.number
                            Layout.fillWidth: true
                            Layout.minimumHeight: 56
                            visible: card.modelData.replyOpen
                            enabled: !support.replySending
                            placeholderText: card.modelData.replyPlaceholder
                            wrapMode: TextEdit.Wrap
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            onTextChanged: {
                                if (length > 4000) remove(4000, length)
                                if (visible) support.replyText = text
                            }
                            background: Rectangle { radius: 10; color: Theme.pageBase; border.color: Theme.navyBorder }
                        }
                        Flow {
                            Layout.fillWidth: true
                            layoutDirection: Qt.RightToLeft
                            spacing: 8
                            SecondaryTextButton {
                                objectName: card.modelData.replyOpen ? "support-reply-send-" + card.modelData.number
                                                                      : "support-reply-open-" + card.modelData.number
                                enabled: !(card.modelData.replyOpen && support.replySending)
                                label: card.modelData.replyOpen
                                       ? (support.replySending ? I18n.t("support_sending") : I18n.t("support_send"))
                                       : card.modelData.replyOpenLabel
                                callback: function() {
                                    if (card.modelData.replyOpen) support.sendReply(card.modelData.number)
                                    else support.toggleReply(card.modelData.number)
                                }
                            }
                            SecondaryTextButton {
                                objectName: "support-resolve-" + card.modelData.number
                                visible: card.modelData.resolvable
                                enabled: !card.modelData.resolving
                                opacity: enabled ? 1 : 0.5
                                label: I18n.t("support_resolve")
                                callback: function() { support.resolve(card.modelData.number) }
                            }
                        }
                    }
                }
            }

            // --- the other channels
            Line {
                objectName: "support-other-channels"
                Layout.topMargin: Theme.sectionSpacing - body.spacing
                text: I18n.t("support_other_channels")
                font.bold: true
                font.pixelSize: 17
            }
            Channels {}
        }
    }
    SnackBar { id: snackBar; objectName: "support-snackbar" }
}
