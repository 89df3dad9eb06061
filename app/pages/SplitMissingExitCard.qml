import QtQuick
import Tolvan.Widgets

// Exits the split configuration names but the account no longer has.
SplitCardFrame {
    objectName: "split-missing-card"
    property string serviceId
    title: I18n.t("split_missing_title")
    body: I18n.t("split_missing_body")
    buttonLabel: I18n.t("split_missing_button")
}
