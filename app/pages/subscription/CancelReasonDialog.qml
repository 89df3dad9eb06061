import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Asks why a subscription or service is cancelled before it is; opened by
// showCancelReasonDialog(), which reads the answer from `dialogState`.
Popup {
    id: dialog
    objectName: "cancelReasonDialog"

    required property string title
    required property string body
    required property string confirmLabel
    required property string keepLabel
    required property string confirmKey
    required property bool offerConnectionCheck
    readonly property alias dialogState: answer
    readonly property var texts: I18n.strings

    modal: true
    dim: true
    // It holds the keyboard while it shows: Esc closes it, not the page under it.
    focus: true
    onOpened: if (!dialog.activeFocus) dialog.forceActiveFocus()
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: Math.min(440, (parent ? parent.width : 440) - 32)
    height: Math.min(implicitHeight, (parent ? parent.height : implicitHeight) - 32)
    padding: 20

    // A tap outside or back: the subscription is kept.
    onClosed: answer.keep()

    CancelReasonDialogState {
        id: answer
        offerConnectionCheck: dialog.offerConnectionCheck
        onFinished: dialog.close()
    }
    // The offer appears below the comment: bring it into view once laid out.
    function revealOffer() {
        if (!offer.visible) return
        const bottom = offer.y + offer.height
        if (bottom > upper.contentY + upper.height) upper.contentY = Math.max(0, bottom - upper.height)
    }

    background: Rectangle {
        radius: 18
        color: Theme.dialogBackground
        border.color: Theme.outline
    }

    contentItem: ColumnLayout {
        spacing: 14

        Flickable {
            id: upper
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: upperColumn.implicitHeight
            contentHeight: upperColumn.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            // Dragging the list puts the keyboard away.
            onMovementStarted: if (comment.activeFocus) comment.focus = false

            ColumnLayout {
                id: upperColumn
                width: upper.width
                spacing: 10

                Text {
                    objectName: "cancelReasonTitle"
                    Layout.fillWidth: true
                    text: dialog.title
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 20
                    font.bold: true
                }
                Text {
                    Layout.fillWidth: true
                    text: dialog.body
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                Text {
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    text: dialog.texts["recurring_cancel_reason_title"] || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.weight: 600
                }

                Repeater {
                    model: answer.reasons
                    TvFocusRing {
                        id: row
                        required property string modelData
                        readonly property bool selected: answer.selectedReason === modelData
                        Layout.fillWidth: true
                        implicitHeight: 44
                        radius: 10

                        ItemDelegate {
                            objectName: "cancel-reason-" + row.modelData
                            anchors.fill: parent
                            checkable: true
                            focusPolicy: Qt.TabFocus
                            checked: row.selected
                            autoExclusive: true
                            onClicked: answer.select(row.modelData)
                            Accessible.role: Accessible.RadioButton
                            Accessible.name: dialog.texts["recurring_cancel_reason_" + row.modelData] || ""
                            Accessible.checkable: true
                            Accessible.checked: row.selected
                            background: Rectangle {
                                radius: 10
                                color: row.selected ? "#263f86" : "transparent"
                                border.color: row.selected ? Theme.accentBlue : Theme.outline
                            }
                            contentItem: RowLayout {
                                spacing: 12
                                Rectangle {
                                    implicitWidth: 20
                                    implicitHeight: 20
                                    radius: 10
                                    color: "transparent"
                                    border.width: 2
                                    border.color: row.selected ? Theme.accentLight : Theme.muted
                                    Rectangle {
                                        anchors.centerIn: parent
                                        width: row.selected ? 10 : 0
                                        height: width
                                        radius: width / 2
                                        color: Theme.accentLight
                                        Behavior on width { NumberAnimation { duration: 150 } }
                                    }
                                }
                                Text {
                                    Layout.fillWidth: true
                                    text: dialog.texts["recurring_cancel_reason_" + row.modelData] || ""
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    color: Theme.white
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 14
                                }
                            }
                        }
                    }
                }

                TvFocusRing {
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    radius: 10
                    implicitHeight: comment.implicitHeight
                    TextArea {
                        id: comment
                        objectName: "cancel-reason-comment"
                        anchors.left: parent.left
                        anchors.right: parent.right
                        property string accepted: ""
                        property int acceptedCursor: 0
                        readonly property real lineHeight: fontMetrics.lineSpacing
                        implicitHeight: Math.max(3 * lineHeight, Math.min(5 * lineHeight, contentHeight))
                                        + topPadding + bottomPadding
                        wrapMode: TextEdit.Wrap
                        Accessible.name: placeholderText
                        placeholderText: dialog.texts["recurring_cancel_reason_comment_hint"] || ""
                        placeholderTextColor: Theme.muted
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        inputMethodHints: Qt.ImhNoPredictiveText
                        background: Rectangle {
                            radius: 10
                            color: "#0d1526"
                            border.color: comment.activeFocus ? Theme.accentBlue : Theme.outline
                        }
                        FontMetrics {
                            id: fontMetrics
                            font: comment.font
                        }
                        // The 500-byte limit; text being composed is left alone.
                        onTextChanged: {
                            if (text === accepted) return
                            const taken = answer.limitComment(accepted, acceptedCursor, text, cursorPosition,
                                                              inputMethodComposing)
                            if (taken.text !== text) {
                                accepted = taken.text
                                text = taken.text
                                cursorPosition = taken.cursor
                            } else {
                                accepted = text
                            }
                            acceptedCursor = cursorPosition
                            answer.comment = accepted
                        }
                        onCursorPositionChanged: if (text === accepted) acceptedCursor = cursorPosition
                    }
                }

                Rectangle {
                    id: offer
                    objectName: "cancel-retention-offer"
                    onVisibleChanged: Qt.callLater(dialog.revealOffer)
                    onHeightChanged: Qt.callLater(dialog.revealOffer)
                    onYChanged: Qt.callLater(dialog.revealOffer)
                    visible: answer.hasSelection
                    Layout.fillWidth: true
                    implicitHeight: offerColumn.implicitHeight + 24
                    radius: 12
                    color: Theme.navy
                    border.color: Theme.navyBorder
                    ColumnLayout {
                        id: offerColumn
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 10
                        Text {
                            objectName: "cancelRetentionText"
                            Layout.fillWidth: true
                            text: dialog.texts[answer.retentionKey] || ""
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                        }
                        SecondaryTextButton {
                            objectName: "cancel-retention-check"
                            visible: answer.offerCheck
                            Layout.fillWidth: true
                            label: dialog.texts["cancel_offer_check_connection"] || ""
                            callback: function() { answer.askCheck() }
                        }
                        SecondaryTextButton {
                            objectName: "cancel-retention-help"
                            Layout.fillWidth: true
                            label: dialog.texts["cancel_offer_help"] || ""
                            callback: function() { answer.askHelp() }
                        }
                    }
                }
            }
        }

        // The danger button: red, in capitals, dimmed and inert until a reason is chosen.
        Button {
            id: confirm
            objectName: dialog.confirmKey
            Layout.fillWidth: true
            implicitHeight: 46
            enabled: answer.hasSelection
            opacity: enabled ? 1 : 0.45
            Accessible.name: dialog.confirmLabel
            onClicked: answer.confirm_()
            background: Rectangle {
                radius: 12
                color: confirm.down ? Qt.darker(Theme.danger, 1.2) : Theme.danger
            }
            contentItem: Text {
                text: dialog.confirmLabel.toUpperCase()
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.weight: 600
                wrapMode: Text.NoWrap
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 8
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
        TvFocusRing {
            Layout.fillWidth: true
            implicitHeight: 40
            radius: 10
            Button {
                id: keep
                objectName: "cancel-reason-keep"
                anchors.fill: parent
                flat: true
                Accessible.name: dialog.keepLabel
                onClicked: answer.keep()
                background: Rectangle {
                    radius: 10
                    color: keep.down ? "#22ffffff" : "transparent"
                }
                contentItem: Text {
                    text: dialog.keepLabel
                    textFormat: Text.PlainText
                    color: Theme.accentLight
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }
}
