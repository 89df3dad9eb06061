import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The promo entry of a store purchase, from its StorePromoFieldState: the
// code, apply and remove, the store's terms, the unlocked price, the plans
// the code fits, and the notes. Wrap it in PromoFieldTheme.
ColumnLayout {
    id: field
    property StorePromoFieldState fieldState

    objectName: "store-promo-field"
    spacing: 10
    // Once a state is shown, after its first frame.
    property bool started: false
    function begin() {
        if (started || !fieldState) return
        started = true
        Qt.callLater(function() { if (field.fieldState) field.fieldState.start() })
    }
    Component.onCompleted: begin()
    onFieldStateChanged: begin()

    component Note: Text {
        Layout.fillWidth: true
        visible: text.length > 0
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }

    TextField {
        id: box
        objectName: "promo-code"
        Accessible.name: placeholderText
        Layout.fillWidth: true
        implicitHeight: 52
        placeholderText: I18n.t("promo_label")
        text: field.fieldState ? field.fieldState.text : ""
        enabled: field.fieldState !== null && field.fieldState.inputEnabled
        maximumLength: 64
        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhPreferUppercase | Qt.ImhNoAutoUppercase
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 15
        font.capitalization: Font.AllUppercase
        leftPadding: 14
        background: Rectangle {
            radius: 12
            color: "#14ffffff"
            border.width: box.activeFocus ? 2 : 1
            border.color: box.activeFocus ? Theme.accentLight : Theme.navyBorder
        }
        onTextEdited: field.fieldState.edit(text)
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        CheckoutButton {
            objectName: "promo-apply"
            Layout.fillWidth: true
            label: field.fieldState ? field.fieldState.applyText : ""
            enabled: field.fieldState !== null && field.fieldState.applyEnabled
            callback: function() { field.fieldState.apply() }
        }
        CheckoutButton {
            objectName: "promo-remove"
            Layout.fillWidth: true
            filled: false
            label: I18n.t("promo_remove")
            enabled: field.fieldState !== null && !field.fieldState.busy
            callback: function() { field.fieldState.remove() }
        }
    }
    Note {
        objectName: "promo-store-terms"
        text: I18n.t("promo_store_terms")
        color: Theme.muted
        font.pixelSize: 12
    }
    Note {
        objectName: "promo-store-price"
        text: field.fieldState ? field.fieldState.appliedText : ""
        color: "#66bb6a"
    }
    Repeater {
        model: field.fieldState ? field.fieldState.plans : []
        CheckoutButton {
            required property var modelData
            objectName: "promo-plan-" + modelData.index
            Layout.fillWidth: true
            filled: false
            label: "\u21c4  " + modelData.label
            enabled: field.fieldState !== null && !field.fieldState.busy
            callback: function() { field.fieldState.pickPlan(modelData.index) }
        }
    }
    CheckoutButton {
        objectName: "promo-find-plan"
        Layout.fillWidth: true
        filled: false
        visible: field.fieldState !== null && field.fieldState.findPlanShown
        label: I18n.t("promo_find_plan")
        enabled: field.fieldState !== null && !field.fieldState.busy
        callback: function() { field.fieldState.findPlan() }
    }
    Note {
        objectName: "promo-refusal-note"
        text: field.fieldState && field.fieldState.error.length === 0 ? field.fieldState.refusalNote : ""
        color: "#ffb74d"
    }
    Note {
        objectName: "promo-error"
        text: field.fieldState ? field.fieldState.error : ""
        color: "#ef5350"
    }
}
