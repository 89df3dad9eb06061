import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The country and city list: search, rows with their round-trip labels, and
// the selection footer with the city choice. Its state decides everything.
ColumnLayout {
    id: picker
    property var pickerState
    spacing: 8

    component RttLabel: Text {
        property var label: ({})
        objectName: label && label.key ? label.key : ""
        visible: !!(label && label.text)
        text: label && label.text ? label.text : ""
        textFormat: Text.PlainText
        color: label && label.color ? label.color : Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 13
        font.bold: !(label && label.note)
    }

    // The best-location card: the test, or once it ran its kept result.
    TvFocusable {
        objectName: "find-best-location"
        visible: pickerState.showBest
        Layout.fillWidth: true
        implicitHeight: Math.max(56, bestRow.implicitHeight + 16)
        radius: 12
        label: pickerState.bestTitle
        callback: function() { pickerState.findBest() }
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: Theme.navy
            RowLayout {
                id: bestRow
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                spacing: 10
                Text {
                    text: "⚡"
                    color: "#4CD08A"
                    font.pixelSize: 18
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        objectName: "find-best-location-title"
                        Layout.fillWidth: true
                        text: pickerState.bestTitle
                        elide: Text.ElideRight
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                        font.bold: true
                    }
                    Text {
                        objectName: "find-best-location-hint"
                        Layout.fillWidth: true
                        text: pickerState.bestHint
                        elide: Text.ElideRight
                        color: Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                }
                Text {
                    text: "›"
                    color: Theme.muted
                    font.pixelSize: 22
                }
            }
        }
    }

    // The ring shows while the field holds the focus, however it took it.
    TvFocusRing {
        Layout.fillWidth: true
        implicitHeight: 44
        radius: 12
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: Theme.navy
            border.color: Theme.navyBorder
            TextField {
                id: search
                objectName: "location-search"
                Accessible.name: placeholderText
                anchors.fill: parent
                anchors.rightMargin: 44
                placeholderText: I18n.t("location_search_placeholder")
                color: Theme.white
                placeholderTextColor: Theme.muted
                background: null
                inputMethodHints: Qt.ImhNoPredictiveText
                onTextEdited: pickerState.setQuery(text)
            }
            SecondaryTextButton {
                objectName: "location-search-clear"
                visible: pickerState.query.length > 0
                anchors.right: parent.right
                anchors.rightMargin: 2
                anchors.verticalCenter: parent.verticalCenter
                implicitHeight: 40
                label: "\u2715"
                tooltip: I18n.t("location_search_clear")
                callback: function() { search.text = ""; pickerState.clearSearch() }
            }
        }
    }

    Text {
        objectName: "location-search-count"
        visible: pickerState.searching
        text: pickerState.resultCountText
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 13
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Rectangle {
        objectName: "location-picker-scroll-line"
        Layout.fillWidth: true
        implicitHeight: 1
        color: "#14ffffff"
        opacity: pickerState.scrolled ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
    }

    // Every row is made, not only those in sight, so that Tab walks them all;
    // the app scrolls the focused one into the list.
    Flickable {
        id: list
        objectName: "location-list"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 120
        clip: true
        contentWidth: width
        contentHeight: rows.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        visible: !(pickerState.searching && pickerState.rows.length === 0)
        onContentYChanged: pickerState.setScrolled(contentY - originY > 0)
        Column {
            id: rows
            width: list.width
            spacing: 8
            Repeater {
                model: pickerState.rows
                delegate: TvFocusable {
                    objectName: modelData.key
                    width: rows.width
                    height: 56
                    radius: 12
                    label: modelData.title
                    callback: function() {
                        if (modelData.cityId.length > 0)
                            pickerState.pickResult(modelData.countryId, modelData.cityId)
                        else
                            pickerState.pickCountry(modelData.countryId)
                    }
                    Rectangle {
                        anchors.fill: parent
                        radius: 12
                        color: modelData.selected ? "#101a30" : Theme.navy
                        border.color: modelData.selected ? Theme.accentBlue : Theme.navyBorder
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 14
                            anchors.rightMargin: 14
                            spacing: 10
                            ServicePlaceFlag { flagCode: modelData.flag; title: modelData.title; size: 24 }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Text {
                                    Layout.fillWidth: true
                                    text: modelData.title
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    color: Theme.white
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 16
                                }
                                // Under the title, which keeps the row's width: the pills take room.
                                RowLayout {
                                    Layout.fillWidth: true
                                    visible: modelData.subtitle.length > 0 || modelData.badge.length > 0
                                             || modelData.recommended
                                    spacing: 6
                                    RecommendedBadge { visible: modelData.recommended }
                                    Text {
                                        visible: modelData.subtitle.length > 0
                                        Layout.fillWidth: modelData.badge.length === 0
                                        text: modelData.subtitle
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        color: Theme.muted
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 12
                                    }
                                    RuWarningBadge { visible: modelData.badge === "ru-warning" }
                                    RuOkBadge {
                                        visible: modelData.badge === "ru-ok"
                                        Layout.maximumWidth: implicitWidth
                                        Layout.fillWidth: true
                                    }
                                    Item { Layout.fillWidth: true }
                                }
                            }
                            RttLabel { label: modelData.rtt }
                            Text {
                                text: modelData.selected ? "\u25c9" : "\u25cb"
                                color: modelData.selected ? "#4cd08a" : Theme.accentLight
                                font.pixelSize: 18
                            }
                        }
                    }
                }
            }
        }
    }

    ColumnLayout {
        objectName: "location-search-empty"
        visible: pickerState.searching && pickerState.rows.length === 0
        Layout.fillWidth: true
        Layout.fillHeight: true
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: I18n.t("location_search_empty")
            color: Theme.white
            font.family: Theme.fontFamily
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: I18n.t("location_search_hint")
            color: Theme.muted
            font.family: Theme.fontFamily
        }
        SecondaryTextButton {
            Layout.alignment: Qt.AlignHCenter
            label: I18n.t("location_search_reset")
            callback: function() { search.text = ""; pickerState.clearSearch() }
        }
        // Takes the list's room, so that the page keeps its place.
        Item { Layout.fillWidth: true; Layout.fillHeight: true }
    }

    ColumnLayout {
        objectName: "location-footer"
        visible: !!pickerState.footer.shown
        Layout.fillWidth: true
        // A layout is no wider than its children allow, and a Flow's implicit
        // width is that of its last pass: laid out first at no width, the
        // Flow held one word a line and the footer to that width at the left.
        // The footer takes the picker's width; the Flow its words' in one
        // line, wrapping only where the footer is narrower.
        Layout.maximumWidth: Number.POSITIVE_INFINITY
        spacing: 6
        Flow {
            id: selection
            objectName: "location-selection"
            readonly property real oneLine: {
                let sum = 0, shown = 0
                for (const part of [autoLabel, selectedCountry, selectedCity, changeLink]) {
                    if (!part.visible) continue
                    sum += part.implicitWidth
                    ++shown
                }
                return sum + Math.max(0, shown - 1) * spacing
            }
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            Layout.maximumWidth: Math.ceil(oneLine)
            spacing: 4
            Text { id: autoLabel; text: I18n.t("location_auto_label"); color: Theme.muted; font.family: Theme.fontFamily }
            Text {
                id: selectedCountry
                objectName: "selected-country"
                visible: !!pickerState.footer.showCountry
                text: (pickerState.footer.country || "") + " \u00b7 "
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
            }
            Text {
                id: selectedCity
                objectName: "selected-city"
                text: pickerState.footer.city || ""
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.bold: true
            }
            TvFocusable {
                id: changeLink
                objectName: "location-change"
                visible: !!pickerState.footer.changeLink
                radius: 4
                label: I18n.t("location_change")
                callback: function() { pickerState.openCityChoice() }
                Text {
                    text: I18n.t("location_change")
                    font.underline: true
                    color: Theme.accentLight
                    font.family: Theme.fontFamily
                }
            }
        }
        Text {
            objectName: "location-ru-ok-note"
            visible: !!pickerState.footer.ruOk
            Layout.alignment: Qt.AlignHCenter
            text: "\u2713 " + I18n.t("location_ru_ok")
            color: "#4cd08a"
        }
        Rectangle {
            objectName: "location-ru-warning-note"
            visible: !!pickerState.footer.ruWarning
            Layout.fillWidth: true
            implicitHeight: warn.implicitHeight + 16
            radius: 10
            color: "#33e6b84d"
            Text {
                id: warn
                anchors.fill: parent
                anchors.margins: 8
                text: I18n.t("location_ru_warning_note")
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: "#e6b84d"
            }
        }
        Column {
            objectName: "city-choice"
            visible: !!pickerState.footer.cityChoice
            Layout.fillWidth: true
            spacing: 4
            Repeater {
                model: pickerState.footer.cities || []
                delegate: TvFocusable {
                    objectName: modelData.key
                    width: parent ? parent.width : 0
                    height: 36
                    radius: 8
                    label: modelData.label
                    callback: function() { pickerState.chooseCity(modelData.cityId) }
                    Rectangle {
                        anchors.fill: parent
                        radius: 8
                        color: modelData.cityId === pickerState.footer.selectedCityId ? "#101a30" : Theme.navy
                        Row {
                            anchors.verticalCenter: parent.verticalCenter
                            x: 12
                            spacing: 8
                            Text { text: modelData.label; color: Theme.white; font.family: Theme.fontFamily }
                            RttLabel { label: modelData.rtt }
                        }
                    }
                }
            }
        }
    }
}
