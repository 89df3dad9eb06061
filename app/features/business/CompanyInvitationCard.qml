import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// One pending invitation of the account: Accept asks for consent first,
// Decline answers at once. After an account change the card shows nothing.
Rectangle {
    id: card
    objectName: "companyInvitationCard-" + invitationId
    required property string invitationId

    function ru(russian, english) { return invite.russian ? russian : english }

    CompanyInvitationCardState {
        id: invite
        invitationId: card.invitationId
    }

    component Line: Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }

    visible: invite.current
    implicitHeight: visible ? column.implicitHeight + 32 : 0
    radius: 16
    color: "#1d2f57"
    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 10
        Line {
            text: card.ru("Приглашение в ", "Invitation to ") + invite.company
            font.bold: true
            font.pixelSize: 16
        }
        Line {
            text: card.ru("Личный VPN сохраняется. Рабочий доступ будет отдельным.",
                          "Your personal VPN stays. Work access is separate.")
            color: Theme.muted
        }
        Line {
            objectName: "companyInvitationError"
            visible: invite.error.length > 0
            text: invite.error
            color: "#E57373"
        }
        RowLayout {
            Layout.fillWidth: true
            SecondaryTextButton {
                objectName: "companyInvitationAccept"
                Layout.fillWidth: true
                enabled: !invite.busy
                label: card.ru("Принять", "Accept")
                callback: function() { invite.consentAsked(); consent.open() }
            }
            SecondaryTextButton {
                objectName: "companyInvitationDecline"
                Layout.fillWidth: true
                enabled: !invite.busy
                label: card.ru("Отклонить", "Decline")
                callback: function() { invite.decline() }
            }
        }
    }

    Dialog {
        id: consent
        objectName: "companyInvitationConsent"
        parent: Overlay.overlay
        modal: true
        closePolicy: Popup.CloseOnEscape
        anchors.centerIn: parent
        width: parent ? parent.width - 48 : 320
        property bool answered: false
        onOpened: answered = false
        onClosed: if (!answered) invite.consentAnswered(false)
        function answer(value) { answered = true; consent.close(); invite.consentAnswered(value) }
        background: Rectangle { radius: 16; color: "#14213d"; border.color: "#33ffffff" }
        contentItem: ColumnLayout {
            spacing: 12
            Line {
                text: invite.consentStale ? "" : card.ru("Рабочий доступ", "Work access")
                visible: text.length > 0
                font.bold: true
            }
            Line {
                text: invite.consentStale
                      ? card.ru("Аккаунт изменился. Откройте приглашение заново.",
                                "Account changed. Reopen the invitation.")
                      : card.ru("Компания видит устройства, состояние и нагрузку рабочего VPN. Если компания включит журнал доменов и IP назначения, приложение покажет условия перед подключением. Личные VPN, полные URL и содержимое запросов не передаются. Присоединиться?",
                                "The company can see work VPN devices, connection state and load. If it enables a destination host and IP journal, the app will explain it before connecting. Personal VPNs, full URLs and request contents are not shared. Join the company?")
            }
            RowLayout {
                Layout.fillWidth: true
                SecondaryTextButton {
                    Layout.fillWidth: true
                    label: invite.consentStale ? "OK" : card.ru("Отмена", "Cancel")
                    callback: function() { consent.answer(false) }
                }
                SecondaryTextButton {
                    objectName: "companyInvitationJoin"
                    visible: !invite.consentStale
                    Layout.fillWidth: true
                    label: card.ru("Присоединиться", "Join")
                    callback: function() { consent.answer(true) }
                }
            }
        }
    }
}
