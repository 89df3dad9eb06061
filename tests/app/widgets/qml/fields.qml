import QtQuick
import Tolvan.Widgets

Rectangle {
    color: "#0a1220"
    Column {
        x: 40
        y: 40
        spacing: 30
        PrimaryTextField { objectName: "plainField"; label: "E-mail"; hint: "Type your e-mail" }
        PrimaryTextField { objectName: "secretField"; label: "Password"; hint: "Type your password"; obscure: true }
        PrimaryTextField { objectName: "hintedField"; hint: "ABCD-EFGH" }
        KitTextField { objectName: "kitField"; width: 320; placeholderText: "Promo code" }
    }
}
