import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

PrimaryBackground {
    kind: BgType.Simple
    property string submitted: ""

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        Column {
            id: column
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 16
            Row {
                spacing: 20
                TolvanLogo { objectName: "logo"; logoHeight: 64 }
                PrimaryLoading { objectName: "loading"; size: 40 }
                Item {
                    width: 120
                    height: 120
                    RotatingImage {
                        objectName: "ring"
                        asset: "assets/images/home/connect_ring_arc.png"
                        rotate: true
                        tint: "#4cd787"
                    }
                }
            }
            PrimaryTextField {
                objectName: "emailField"
                label: "E-mail"
                hint: "you@example.com"
                onSubmit: function(text) { submitted = text }
            }
            PrimaryTextField {
                objectName: "passwordField"
                label: "Password"
                hint: "Your password"
                obscure: true
                text: "secret"
            }
            TrialStepsTimeline {
                objectName: "timeline"
                firstCharge: new Date(2026, 2, 15, 12, 0, 0)
                price: "$9.99"
                period: "1 month"
            }
            TrustpilotReviewCard {
                objectName: "reviewCard"
                title: "Enjoying the app?"
                body: "A short review helps others find a VPN they can trust."
                buttonLabel: "Review us"
                failureMessage: "The review page could not be opened"
            }
            ProtocolSectionCard {
                width: parent.width
                icon: "check"
                title: "Orvix ports"
                tag: Component { Rectangle { width: 40; height: 18; radius: 9; color: "#7b4ee8" } }
                Text { width: parent.width; text: "Port 22 and the fallback list"; color: "#c8d3e6"; wrapMode: Text.Wrap }
            }
            Row {
                spacing: 10
                SubscriptionActionButton { label: "Resume"; filled: true; callback: function() {} }
                SubscriptionActionButton { label: "Cancel"; destructive: true; callback: function() {} }
            }
        }
    }
}
