import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The referral page's choice of the plan invited friends are offered: one
// tile per plan (two a row, four from 600 wide) and a line that sums up the
// chosen one. A tile only selects when its plan can be had, is not chosen
// yet and no save is running.
ColumnLayout {
    id: picker
    objectName: "invite-tariff-picker"
    // The invitee discount, in percent.
    property int percent: 0
    // [{tariff: "personal" | "shared" | "choice" | "free", price, promoPrice, available, soon}]
    property var options: []
    property string selected: "personal"
    property var onSelect: null
    property bool busy: false

    readonly property int columns: width >= 600 ? 4 : 2
    readonly property real tileWidth: (width - (columns - 1) * 8) / columns
    readonly property var icons: ({ "personal": "dns", "shared": "group", "choice": "tune", "free": "bolt" })
    readonly property var lineKeys: ({ "personal": "invite_tariff_personal_line",
                                       "shared": "invite_tariff_shared_line",
                                       "choice": "invite_tariff_choice_line",
                                       "free": "invite_tariff_free_line" })

    function tariffName(tariff) {
        if (tariff === "choice") return I18n.t("invite_tariff_choice")
        return tariff === "shared" ? "SHARED" : tariff === "free" ? "FREE" : "PERSONAL"
    }
    function has(text) { return text !== undefined && text !== null && String(text).length > 0 }
    function selectable(option) {
        return option.available === true && option.tariff !== picker.selected && !picker.busy
    }
    function tap(option) {
        if (selectable(option) && typeof picker.onSelect === "function") picker.onSelect(option.tariff)
    }
    function priceLine(option) {
        if (option.tariff === "free") return option.available === true ? I18n.t("free_no_payment") : ""
        const price = option.available === true && has(option.promoPrice) ? option.promoPrice
                                                                          : (has(option.price) ? option.price : "")
        if (price.length === 0) return ""
        return option.tariff === "choice" ? I18n.t("invite_tariff_from") + " " + price : price
    }
    function showsPromo(option) {
        return option.tariff !== "free" && option.available === true && has(option.promoPrice)
    }
    readonly property var summaryOption: {
        for (let i = 0; i < options.length; ++i)
            if (options[i].tariff === selected) return options[i]
        return null
    }
    function summary() {
        const o = picker.summaryOption
        if (!o) return ""
        const promo = has(o.promoPrice)
        const price = promo ? String(o.promoPrice) : (has(o.price) ? String(o.price) : "")
        let key
        if (price.length === 0) key = "invite_tariff_sum_noprice"
        else if (o.tariff === "choice") key = promo ? "invite_tariff_sum_choice_promo" : "invite_tariff_sum_choice"
        else key = promo ? "invite_tariff_sum_promo" : "invite_tariff_sum"
        return I18n.t(key, { "tariff": o.tariff === "choice" ? "PERSONAL / SHARED" : tariffName(o.tariff),
                             "price": price, "percent": String(picker.percent) })
    }

    spacing: 10

    Text {
        Layout.fillWidth: true
        text: I18n.t("invite_tariff_title")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 16
        font.bold: true
    }
    Text {
        Layout.fillWidth: true
        text: I18n.t("invite_tariff_hint")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    Flow {
        Layout.fillWidth: true
        spacing: 8
        Repeater {
            model: picker.options
            delegate: TvFocusable {
                id: tile
                required property var modelData
                readonly property bool chosen: modelData.tariff === picker.selected && modelData.available === true
                objectName: "invite-tariff-" + modelData.tariff
                width: picker.tileWidth
                height: 118
                radius: 14
                label: picker.tariffName(modelData.tariff)
                callback: function() { picker.tap(tile.modelData) }
                Rectangle {
                    width: tile.width
                    height: tile.height
                    radius: 14
                    opacity: tile.modelData.available === true ? 1 : 0.5
                    color: tile.chosen ? "#1d2f63" : Theme.navy
                    border.width: tile.chosen ? 2 : 1
                    border.color: tile.chosen ? Theme.accentBlue : Theme.navyBorder
                    Behavior on color { ColorAnimation { duration: 160 } }
                    Behavior on border.color { ColorAnimation { duration: 160 } }
                    KitIcon {
                        anchors.left: parent.left
                        anchors.top: parent.top
                        anchors.margins: 10
                        name: picker.icons[tile.modelData.tariff] || "dns"
                        size: 20
                        color: tile.chosen ? Theme.accentLight : Theme.white
                    }
                    Text {
                        objectName: "invite-tariff-badge-" + tile.modelData.tariff
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 10
                        text: tile.modelData.soon === true ? I18n.t("invite_tariff_soon")
                              : tile.modelData.available !== true ? I18n.t("invite_tariff_unavailable")
                              : tile.chosen ? "\u2713" : ""
                        textFormat: Text.PlainText
                        color: tile.chosen ? Theme.accentLight : Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                        font.bold: true
                    }
                    ColumnLayout {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        anchors.margins: 10
                        spacing: 2
                        Text {
                            Layout.fillWidth: true
                            text: picker.tariffName(tile.modelData.tariff)
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            font.bold: true
                        }
                        Text {
                            Layout.fillWidth: true
                            text: I18n.t(picker.lineKeys[tile.modelData.tariff] || "invite_tariff_personal_line")
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            elide: Text.ElideRight
                            maximumLineCount: 2
                            // Light enough on the chosen tile's blue too.
                            color: "#9AB0D6"
                            font.family: Theme.fontFamily
                            font.pixelSize: 11
                        }
                        Text {
                            objectName: tile.modelData.tariff === "free" && tile.modelData.available === true
                                        ? "invite-free-no-payment" : "invite-tariff-price-" + tile.modelData.tariff
                            Layout.fillWidth: true
                            text: picker.priceLine(tile.modelData)
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: picker.showsPromo(tile.modelData) ? Theme.accentLight : Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                            font.bold: true
                        }
                    }
                }
            }
        }
    }
    Text {
        objectName: "invite-tariff-summary"
        Layout.fillWidth: true
        visible: picker.summaryOption !== null
        text: picker.summary()
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
}
