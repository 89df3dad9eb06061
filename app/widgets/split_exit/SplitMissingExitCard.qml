import QtQuick
import Tolvan.Widgets

// Split rules point at exits the account no longer has: the card opens the
// page that replaces them.
SplitCardFrame {
    id: card
    objectName: "split-missing-card"
    property string serviceId
    icon: "⚠"
    title: I18n.t("split_missing_title")
    body: I18n.t("split_missing_body")
    buttonLabel: I18n.t("split_missing_button")
    buttonKey: "split-missing-card-open"
    buttonWidth: 220

    NoticeImpression {
        target: card
        enabled: card.visible
        reason: "split_missing_exit"
        severity: "warning"
        presentation: "banner"
        serviceId: card.serviceId
    }
}
