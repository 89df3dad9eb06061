import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The promo code entry of the web checkout, from its state (a
// PromoCodeFieldState): suggested codes, the box with its apply button or the
// applied code's chip, the quote's charges, and the refusal, block or retry.
ColumnLayout {
    id: field
    property PromoCodeFieldState fieldState

    objectName: "promo-code-field"
    spacing: 8

    // The text colour of the dark theme around the field (PromoFieldTheme),
    // read through a control that inherits its palette.
    readonly property color lightText: paletteProbe.palette.text
    Control {
        id: paletteProbe
        visible: false
        Layout.preferredWidth: 0
        Layout.preferredHeight: 0
    }

    Flow {
        objectName: "promo-offers"
        Layout.fillWidth: true
        spacing: 8
        visible: offerRepeater.count > 0
        Repeater {
            id: offerRepeater
            model: field.fieldState ? field.fieldState.offers : []
            delegate: TvFocusRing {
                id: chip
                required property var modelData
                objectName: "promo-offer-" + modelData.code
                radius: 12
                implicitHeight: 36
                implicitWidth: Math.min(chipText.implicitWidth + 28, field.width)
                KitButton {
                    id: chipControl
                    anchors.fill: parent
                    enabled: field.fieldState.controlsEnabled
                    callback: function() { field.fieldState.applyChip(chip.modelData.code) }
                    background: Rectangle {
                        radius: 12
                        color: chipControl.down ? "#1affffff" : "transparent"
                        border.width: 1
                        border.color: Theme.accentLight
                        opacity: chipControl.enabled ? 1 : 0.45
                    }
                    contentItem: Text {
                        id: chipText
                        objectName: "promo-offer-label"
                        text: chip.modelData.label
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: field.lightText
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "promo-applied"
        visible: field.fieldState !== null && field.fieldState.applied
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(48, appliedRow.implicitHeight + 16)
        radius: 12
        color: "#1a4265e8"
        border.width: 1
        border.color: Theme.accentLight
        RowLayout {
            id: appliedRow
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 4
            spacing: 10
            Text {
                text: "\u2302"
                color: Theme.accentLight
                font.pixelSize: 18
            }
            Text {
                objectName: "promo-applied-code"
                Layout.fillWidth: true
                text: field.fieldState ? field.fieldState.appliedCode : ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.weight: 700
                font.capitalization: Font.AllUppercase
                font.letterSpacing: 1.5
            }
            Rectangle {
                objectName: "promo-applied-badge"
                visible: field.fieldState !== null && field.fieldState.discountBadge.length > 0
                radius: 8
                color: Theme.badge
                implicitWidth: badgeText.implicitWidth + 12
                implicitHeight: badgeText.implicitHeight + 6
                Text {
                    id: badgeText
                    anchors.centerIn: parent
                    text: field.fieldState ? field.fieldState.discountBadge : ""
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    font.weight: 700
                }
            }
            TvFocusRing {
                objectName: "promo-remove"
                implicitWidth: 40
                implicitHeight: 40
                radius: 20
                KitButton {
                    id: removeControl
                    anchors.fill: parent
                    enabled: field.fieldState !== null && field.fieldState.controlsEnabled
                    callback: function() { field.fieldState.remove() }
                    KitToolTip {
                        visible: removeControl.hovered
                        text: I18n.t("promo_remove")
                    }
                    background: Item {}
                    contentItem: KitIcon {
                        objectName: "promo-remove-icon"
                        name: "close"
                        size: 18
                        opacity: removeControl.enabled ? 1 : 0.45
                    }
                }
            }
        }
    }

    ColumnLayout {
        visible: field.fieldState !== null && !field.fieldState.applied
        Layout.fillWidth: true
        spacing: 6
        Text {
            text: I18n.t("promo_label")
            textFormat: Text.PlainText
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        TextField {
            id: box
            objectName: "promo-code"
            Accessible.name: I18n.t("promo_label")
            Layout.fillWidth: true
            implicitHeight: 52
            text: field.fieldState ? field.fieldState.text : ""
            enabled: field.fieldState !== null && field.fieldState.inputEnabled
            maximumLength: 64
            inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhPreferUppercase | Qt.ImhNoAutoUppercase
            EnterKey.type: Qt.EnterKeyDone
            color: field.lightText
            font.family: Theme.fontFamily
            font.pixelSize: 15
            font.capitalization: Font.AllUppercase
            leftPadding: 14
            rightPadding: applyButton.width + 12
            background: Rectangle {
                radius: 12
                color: "#14ffffff"
                border.width: box.activeFocus ? 2 : 1
                border.color: box.activeFocus ? Theme.accentLight : Theme.navyBorder
                TvFocusDecoration {
                    objectName: "promoCodeDecoration"
                    anchors.fill: parent
                    radius: 12
                    visible: box.activeFocus
                }
            }
            onTextEdited: field.fieldState.typed(text)
            onAccepted: field.fieldState.done()

            TvFocusRing {
                id: applyButton
                objectName: "promo-apply"
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: Math.max(64, applyText.implicitWidth + 24)
                implicitHeight: 48
                radius: 12
                KitButton {
                    id: applyControl
                    anchors.fill: parent
                    enabled: field.fieldState !== null && field.fieldState.applyEnabled
                    callback: function() { field.fieldState.tapApply() }
                    background: Item {}
                    contentItem: Item {
                        Text {
                            id: applyText
                            anchors.centerIn: parent
                            visible: !(field.fieldState && field.fieldState.busy)
                            text: I18n.t("promo_apply")
                            textFormat: Text.PlainText
                            color: Theme.accentLight
                            opacity: applyControl.enabled ? 1 : 0.45
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            font.weight: 600
                        }
                        KitBusyIndicator {
                            objectName: "promo-apply-spinner"
                            anchors.centerIn: parent
                            width: 20
                            height: 20
                            visible: field.fieldState !== null && field.fieldState.busy
                            running: visible
                        }
                    }
                }
            }
        }
    }

    component Line: Text {
        Layout.fillWidth: true
        visible: text.length > 0
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: field.lightText
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    Line {
        objectName: "promo-next-payment"
        text: field.fieldState ? field.fieldState.nextPaymentText : ""
    }
    Line {
        objectName: "promo-charge-today"
        text: field.fieldState ? field.fieldState.chargeTodayText : ""
    }
    Line {
        objectName: "promo-gift"
        text: field.fieldState ? field.fieldState.giftText : ""
    }
    PromoBlockNotice {
        objectName: "promo-block"
        Layout.fillWidth: true
        visible: noticeState !== null
        noticeState: field.fieldState ? field.fieldState.blockNotice : null
    }
    Line {
        objectName: "promo-error"
        text: field.fieldState && field.fieldState.blockNotice === null ? field.fieldState.error : ""
        color: "#ef5350"
    }
    CheckoutButton {
        objectName: "promo-requote-retry"
        visible: field.fieldState !== null && field.fieldState.showRetry
        Layout.fillWidth: true
        filled: false
        label: I18n.t("promo_requote_retry")
        callback: field.fieldState !== null && field.fieldState.controlsEnabled
                  ? function() { field.fieldState.tapRetry() } : null
    }
}
