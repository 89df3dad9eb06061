import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Every service the account has or had, grouped by status: each card with
// its place, status chip, dates, reasons, its actions and, on demand, its
// events newest first. Loading, error (with retry) and empty states.
Rectangle {
    id: page
    objectName: "service-history-page"
    color: Theme.pageBase
    property var accountScope: undefined
    property var isCurrent: undefined
    property var initiallyExpanded: []

    ServiceHistoryPageState {
        id: history
        accountScope: page.accountScope
        isCurrent: page.isCurrent
        initiallyExpanded: page.initiallyExpanded
        navigator: typeof navigator !== "undefined" ? navigator : null
        dialogContext: page
    }
    Component.onCompleted: history.start()

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            PrimaryIconButton {
                objectName: "pageBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
            }
            Line {
                objectName: "pageTitle"
                text: I18n.t("service_history_title")
                font.pixelSize: 20
                font.bold: true
            }
        }
        PrimaryLoading {
            objectName: "service-history-loading"
            visible: history.view === "loading"
            size: 28
            Layout.alignment: Qt.AlignHCenter
        }
        ColumnLayout {
            objectName: "service-history-error"
            visible: history.view === "error"
            Layout.fillWidth: true
            Line { text: I18n.t("renewal_list_error_title"); font.bold: true }
            Line { text: I18n.t("service_history_error") }
            SecondaryTextButton {
                objectName: "service-history-retry"
                label: I18n.t("retry")
                callback: function() { history.reload() }
            }
        }
        ColumnLayout {
            objectName: "service-history-empty"
            visible: history.view === "empty"
            Layout.fillWidth: true
            Line { text: I18n.t("service_history_empty_title"); font.bold: true }
            Line { text: I18n.t("service_history_empty_body") }
        }
        // Holds the other states at the top, under the title.
        Item { visible: history.view !== "list"; Layout.fillHeight: true }
        Flickable {
            objectName: "service-history-list"
            visible: history.view === "list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: list.implicitHeight
            clip: true
            boundsBehavior: Flickable.DragOverBounds
            onDragEnded: if (contentY < -60) history.reload()
            ColumnLayout {
                id: list
                width: Math.min(640, parent.width)
                x: (parent.width - width) / 2
                spacing: 10
                Line { text: I18n.t("service_history_intro"); color: "#9AB0D6" }
                Repeater {
                    model: history.groups
                    ColumnLayout {
                        id: group
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 8
                        RowLayout {
                            objectName: group.modelData.key
                            Rectangle { width: 8; height: 8; radius: 4; color: group.modelData.color }
                            Line { text: group.modelData.title + "  " + group.modelData.count; font.bold: true }
                        }
                        Repeater {
                            model: group.modelData.entries
                            Rectangle {
                                id: entryCard
                                required property var modelData
                                objectName: "service-history-" + modelData.id
                                Layout.fillWidth: true
                                implicitHeight: cardColumn.implicitHeight + 24
                                radius: 14
                                color: "#13233F"
                                border.width: 1
                                border.color: modelData.status === "suspended" ? "#7A5230" : "#30466B"
                                ColumnLayout {
                                    id: cardColumn
                                    anchors.left: parent.left
                                    anchors.right: parent.right
                                    anchors.top: parent.top
                                    anchors.margins: 12
                                    spacing: 6
                                    RowLayout {
                                        Layout.fillWidth: true
                                        ServicePlaceFlag {
                                            flagCode: entryCard.modelData.flagCode
                                            title: entryCard.modelData.title
                                            size: 28
                                            opacity: entryCard.modelData.status === "canceled" ? 0.5 : 1
                                        }
                                        Line {
                                            text: entryCard.modelData.title
                                            elide: Text.ElideRight
                                            maximumLineCount: 1
                                            font.bold: true
                                        }
                                        Text {
                                            objectName: "service-history-status-" + entryCard.modelData.id
                                            text: entryCard.modelData.chipText
                                            color: entryCard.modelData.chipColor
                                            font.family: Theme.fontFamily
                                            font.pixelSize: 12
                                        }
                                    }
                                    Line { text: entryCard.modelData.subtitle; color: "#9AB0D6"; font.pixelSize: 12; maximumLineCount: 2 }
                                    Flow {
                                        Layout.fillWidth: true
                                        spacing: 12
                                        Repeater {
                                            model: entryCard.modelData.cells
                                            Column {
                                                required property var modelData
                                                width: (cardColumn.width - 24) / (cardColumn.width >= 420 ? 3 : 2)
                                                Text { text: modelData.label; color: "#9AB0D6"; font.pixelSize: 11; font.family: Theme.fontFamily }
                                                Text {
                                                    text: modelData.value
                                                    color: modelData.color.length > 0 ? modelData.color : Theme.white
                                                    font.pixelSize: 13
                                                    font.family: Theme.fontFamily
                                                }
                                            }
                                        }
                                    }
                                    Line {
                                        objectName: "service-history-reason-" + entryCard.modelData.id
                                        visible: entryCard.modelData.reasonLine.length > 0
                                        text: entryCard.modelData.reasonLine
                                    }
                                    Line {
                                        visible: entryCard.modelData.deleteLine.length > 0
                                        text: entryCard.modelData.deleteLine
                                        color: "#FFB86B"
                                    }
                                    PrimaryTextButton {
                                        objectName: "service-history-pay-" + entryCard.modelData.id
                                        visible: entryCard.modelData.payShown
                                        Layout.fillWidth: true
                                        label: I18n.t("service_pay_order")
                                        callback: function() { history.pay(entryCard.modelData.id) }
                                    }
                                    RowLayout {
                                        Layout.fillWidth: true
                                        PrimaryTextButton {
                                            objectName: "service-history-renew-" + entryCard.modelData.id
                                            visible: entryCard.modelData.renewShown
                                            Layout.fillWidth: true
                                            label: I18n.t("suspended_renew")
                                            callback: function() { history.renew(entryCard.modelData.id) }
                                        }
                                        SecondaryTextButton {
                                            objectName: "service-history-delete-" + entryCard.modelData.id
                                            visible: entryCard.modelData.deleteShown
                                            enabled: entryCard.modelData.deleteEnabled
                                            label: I18n.t("suspended_delete")
                                            callback: function() { history.remove(entryCard.modelData.id) }
                                        }
                                    }
                                    Line {
                                        objectName: "service-history-delete-note-" + entryCard.modelData.id
                                        visible: entryCard.modelData.deleteNote
                                        text: I18n.t("suspended_delete_unavailable")
                                        color: "#9AB0D6"
                                    }
                                    SecondaryTextButton {
                                        objectName: "service-history-events-" + entryCard.modelData.id
                                        visible: entryCard.modelData.eventCount > 0
                                        label: entryCard.modelData.eventsLabel
                                        callback: function() { history.toggle(entryCard.modelData.id) }
                                    }
                                    Repeater {
                                        model: entryCard.modelData.events
                                        RowLayout {
                                            required property var modelData
                                            Layout.fillWidth: true
                                            Rectangle { width: 9; height: 9; radius: 4.5; color: modelData.color }
                                            ColumnLayout {
                                                Layout.fillWidth: true
                                                spacing: 1
                                                Line { text: modelData.title; font.pixelSize: 13 }
                                                Line { text: modelData.time; color: "#9AB0D6"; font.pixelSize: 11 }
                                                Line { visible: modelData.reason.length > 0; text: modelData.reason; font.pixelSize: 11 }
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
