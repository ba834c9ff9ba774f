import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Choosing the messaging server: the address is probed, and the person compares the certificate
// fingerprint in the trust dialog before confirming.
OnboardingPage {
    id: page

    // The local test server of test builds, and the suggested server of the program: the stand-in messaging
    // server that scripts/run starts on this machine. A suggestion only: it is probed and trusted like any
    // typed address.
    readonly property string testServerAddress: "127.0.0.1:18443"
    readonly property string defaultServerAddress: "127.0.0.1:8443"

    title: qsTr("Choose server")
    subtitle: qsTr("Enter the server as IP:port or domain:port (the port can be omitted for 443). It cannot be changed while an account exists on this device.")
    badgeIcon: "shield"

    function prefill() {
        if (app.serverAddress !== "")
            return app.serverAddress
        return app.testBuild ? testServerAddress : defaultServerAddress
    }

    Connections {
        target: app
        function onServerChanged() { address.text = page.prefill() }
        function onProbeChanged() {
            if (Object.keys(app.probe).length > 0)
                trustDialog.open()
            else
                trustDialog.close()
        }
    }

    AppField {
        id: address
        objectName: "server.address"
        Layout.fillWidth: true
        focus: true
        placeholderText: qsTr("IP:port or domain:port, e.g. 203.0.113.5:8443")
        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
        Component.onCompleted: text = page.prefill()
        onAccepted: app.probeServer(text)
    }
    AppButton {
        objectName: "server.proxy"
        command: "screen"
        Layout.fillWidth: true
        kind: "flat"
        text: app.proxyEnabled ? qsTr("Proxy: %1:%2").arg(app.proxyHost).arg(app.proxyPort) : qsTr("Proxy settings")
        onClicked: proxyDialog.open()
    }
    AppButton {
        objectName: "server.test"
        command: "app.testConnectivity"
        Layout.fillWidth: true
        kind: "flat"
        text: qsTr("Test connection")
        onClicked: {
            if (app.checkServerAddress(address.text))
                connTest.start(address.text)
        }
    }
    ErrorLabel {
        objectName: "server.error"
        Layout.fillWidth: true
        text: app.serverError
    }
    AppButton {
        objectName: "server.connect"
        Layout.fillWidth: true
        text: qsTr("Connect")
        enabled: !app.busy
        command: "app.probeServer"
        onClicked: app.probeServer(address.text)
    }
    AppButton {
        objectName: "server.back"
        Layout.fillWidth: true
        kind: "soft"
        text: qsTr("Back")
        command: "app.goWelcome"
        onClicked: app.goWelcome()
    }

    ServerTrustDialog { id: trustDialog }
    ProxyDialog { id: proxyDialog }
    ConnTestDialog { id: connTest }
}
