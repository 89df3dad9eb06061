import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The programs of one app route preset, picked from those installed.
Rectangle {
    id: page
    objectName: "appRoutePresetEditorPage"
    color: Theme.pageBase
    required property var model

    TolvanAppBar {
        id: bar
        width: parent.width
        leading: Component {
            PrimaryIconButton {
                objectName: "pageBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
            }
        }
        title: I18n.t("app_routes_picker_title")
    }
    ColumnLayout {
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: Math.min(820, page.width - 48)
        x: (page.width - width) / 2
        spacing: 8
        PrimaryTextField {
            id: name
            objectName: "app-routes-name"
            Layout.fillWidth: true
            label: I18n.t("location_split_name")
            text: page.model.initialName
        }
        PrimaryTextField {
            objectName: "app-routes-search"
            Layout.fillWidth: true
            hint: I18n.t("app_routes_search")
            onTextChanged: page.model.setQuery(text)
        }
        KitBusyIndicator { visible: page.model.loading; Layout.alignment: Qt.AlignHCenter }
        Text {
            visible: !page.model.loading && page.model.rows.length === 0
            text: I18n.t("app_routes_none_found")
            color: Theme.muted
            font.family: Theme.fontFamily
        }
        ListView {
            objectName: "app-routes-list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            visible: !page.model.loading
            model: page.model.rows
            delegate: CheckDelegate {
                required property var modelData
                required property int index
                objectName: "app-routes-item-" + modelData.key
                width: ListView.view.width
                id: item
                // Tab goes down the list in its order, whenever the row was made.
                onParentChanged: Kit.keepTabOrder(item)
                checked: modelData.ticked
                onClicked: page.model.toggle(modelData.key)
                // A Tab stop with the kit's ring, named by its program.
                focusPolicy: Qt.TabFocus
                Accessible.name: modelData.label
                // The style's own light background would hide the white names.
                background: Rectangle { color: "transparent" }
                // The kit's check box square, not the style's, beside the names.
                rightPadding: 44
                indicator: Rectangle {
                    implicitWidth: 20
                    implicitHeight: 20
                    x: item.width - width - 12
                    y: (item.height - height) / 2
                    radius: 5
                    color: item.checked ? Theme.accentBlue : Theme.navy
                    border.width: 1
                    border.color: item.checked ? Theme.accentBlue : Theme.muted
                    Text {
                        anchors.centerIn: parent
                        visible: item.checked
                        text: "\u2713"
                        color: Theme.white
                        font.pixelSize: 14
                        font.bold: true
                    }
                }
                TvFocusDecoration {
                    anchors.fill: parent
                    z: 1
                    radius: 6
                    visible: item.visualFocus
                }
                contentItem: ColumnLayout {
                    Text { text: modelData.label; color: Theme.white; elide: Text.ElideRight; font.family: Theme.fontFamily }
                    Text { text: modelData.subtitle; color: Theme.muted; font.pixelSize: 12; elide: Text.ElideMiddle; font.family: Theme.fontFamily }
                }
            }
        }
        Text {
            visible: page.model.pickRequired
            text: I18n.t("app_routes_pick_required")
            color: Theme.redAccent
            font.family: Theme.fontFamily
        }
        PrimaryTextButton {
            objectName: "app-routes-done"
            Layout.fillWidth: true
            implicitHeight: 52
            label: I18n.t("app_routes_done") + " · " + I18n.t("app_routes_selected", {"0": page.model.pickedCount})
            callback: function() { if (page.model.done(name.text)) navigator.pop(true) }
        }
    }
}
