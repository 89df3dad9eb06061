import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// One pending invitation of the account: Accept asks for consent in a
// dialog first, Decline answers at once. After an account change the card
// shows nothing.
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
                callback: function() { invite.accept(card) }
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
}
