import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// A company invitation from a link: its preview, joining after the consent
// dialog, declining, or "Later". Answering or "Later" clears the link.
Rectangle {
    id: page
    objectName: "businessAcceptPage"
    color: Theme.pageBase
    required property string token

    function ru(russian, english) { return invite.russian ? russian : english }

    BusinessAcceptPageState {
        id: invite
        token: page.token
        onCloseRequested: if (typeof navigator !== "undefined" && navigator) navigator.pop(true)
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

    ColumnLayout {
        x: 24
        y: 24
        width: page.width - 48
        spacing: 14
        PrimaryIconButton {
            icon: "back"
            tooltip: I18n.t("back")
            callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
        }
        Line {
            text: page.ru("Приглашение в компанию", "Company invitation")
            font.pixelSize: 22
            font.bold: true
        }
        KitBusyIndicator {
            visible: invite.loading
            running: visible
            Layout.alignment: Qt.AlignHCenter
        }
        Line {
            objectName: "businessPreviewError"
            visible: invite.error.length > 0
            text: invite.error
            color: "#E57373"
        }
        ColumnLayout {
            visible: !invite.signedIn
            Layout.fillWidth: true
            Line { text: page.ru("Войдите с email, на который отправлено приглашение. Личный VPN сохранится.",
                                 "Sign in with the invited email. Your personal VPN stays.") }
        }
        Rectangle {
            objectName: "companyInvitationCard"
            visible: invite.signedIn && invite.hasPreview
            Layout.fillWidth: true
            implicitHeight: card.implicitHeight + 32
            radius: 16
            color: "#1d2f57"
            ColumnLayout {
                id: card
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 10
                Line {
                    text: page.ru("Приглашение в ", "Invitation to ") + invite.company
                    font.bold: true
                    font.pixelSize: 16
                }
                Line {
                    text: page.ru("Личный VPN сохраняется. Рабочий доступ будет отдельным.",
                                  "Your personal VPN stays. Work access is separate.")
                    color: Theme.muted
                }
                RowLayout {
                    Layout.fillWidth: true
                    SecondaryTextButton {
                        objectName: "businessInvitationAccept"
                        Layout.fillWidth: true
                        enabled: !invite.busy
                        label: page.ru("Принять", "Accept")
                        callback: function() { invite.consentAsked(); consent.open() }
                    }
                    SecondaryTextButton {
                        objectName: "businessInvitationDecline"
                        Layout.fillWidth: true
                        enabled: !invite.busy
                        label: page.ru("Отклонить", "Decline")
                        callback: function() { invite.decline() }
                    }
                }
            }
        }
        SecondaryTextButton {
            objectName: "businessInvitationLater"
            Layout.fillWidth: true
            label: page.ru("Посмотреть позже", "Later")
            callback: function() { invite.later() }
        }
    }

    Dialog {
        id: consent
        objectName: "businessConsentDialog"
        modal: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: parent
        width: page.width - 48
        property bool answered: false
        onOpened: answered = false
        onClosed: if (!answered) invite.consentAnswered(false)
        function answer(value) { answered = true; consent.close(); invite.consentAnswered(value) }
        background: Rectangle { radius: 16; color: "#14213d"; border.color: "#33ffffff" }
        contentItem: ColumnLayout {
            spacing: 12
            Line {
                text: invite.consentStale ? "" : page.ru("Рабочий доступ", "Work access")
                visible: text.length > 0
                font.bold: true
            }
            Line {
                text: invite.consentStale
                      ? page.ru("Аккаунт изменился. Откройте приглашение заново.",
                                "Account changed. Reopen the invitation.")
                      : page.ru("Компания видит устройства, состояние и нагрузку рабочего VPN. Если компания включит журнал доменов и IP назначения, приложение покажет условия перед подключением. Личные VPN, полные URL и содержимое запросов не передаются. Присоединиться?",
                                "The company can see work VPN devices, connection state and load. If it enables a destination host and IP journal, the app will explain it before connecting. Personal VPNs, full URLs and request contents are not shared. Join the company?")
            }
            RowLayout {
                Layout.fillWidth: true
                SecondaryTextButton {
                    Layout.fillWidth: true
                    label: invite.consentStale ? "OK" : page.ru("Отмена", "Cancel")
                    callback: function() { consent.answer(false) }
                }
                SecondaryTextButton {
                    objectName: "businessConsentJoin"
                    visible: !invite.consentStale
                    Layout.fillWidth: true
                    label: page.ru("Присоединиться", "Join")
                    callback: function() { consent.answer(true) }
                }
            }
        }
    }
}
