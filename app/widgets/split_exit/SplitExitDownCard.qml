import QtQuick
import QtQml
import Tolvan.Widgets

// Services whose split exit is down: the card leads to the first one's
// settings. Each listed service reports the notice once.
SplitCardFrame {
    id: card
    objectName: "split-exit-card"
    // {title, body, notices} from the home state.
    property var texts: ({})
    title: texts.title || ""
    body: texts.body || ""
    buttonLabel: I18n.t("split_exit_card_button")
    buttonKey: "split-exit-card-open"
    buttonWidth: 180

    Instantiator {
        model: card.visible && card.texts.notices ? card.texts.notices : []
        delegate: NoticeImpression {
            required property var modelData
            objectName: modelData.key
            target: card
            reason: "split_exit_unavailable"
            severity: "warning"
            presentation: "banner"
            serviceId: modelData.serviceId
            identity: [modelData.identity]
        }
    }
}
