#include "net/nethandler.h"
#include "shared/tlstestserver.h"

#include <QRandomGenerator>
#include <QSettings>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>

#include <memory>

// The server client against broken services at the first base URL, a working one at the
// second: each attempt ends with the status "error", exactly one new login goes to the second
// base URL, and nothing but the login itself ever reaches the broken one.
namespace {
QByteArray garbage()
{
    QByteArray bytes(10 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(6);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes;
}
} // namespace

class TestNetFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void brokenServiceFailsOver_data();
    void brokenServiceFailsOver();

private:
    QSettings m_settings{ QStringLiteral("Tesmo"), QStringLiteral("Vexar_Anonymizer_netfaults") };
};

void TestNetFaults::initTestCase()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("TLS is not available");
    QVERIFY(trustTestCertificates());
    m_settings.clear();
}

void TestNetFaults::brokenServiceFailsOver_data()
{
    QTest::addColumn<QString>("certificate"); // empty: a silent socket
    QTest::addColumn<QByteArray>("raw"); // sent in place of an answer
    QTest::addColumn<bool>("endless"); // the reply never ends unless the watchdog ends it

    const QByteArray login = R"({"access_token":"B1","status":0})";
    const QByteArray jsonHeader = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    QTest::addRow("silent socket") << QString() << QByteArray() << true;
    QTest::addRow("silent service") << "server" << QByteArray() << true;
    QTest::addRow("10 MB of garbage as the body") << "server"
                                                  << "HTTP/1.1 200 OK\r\nContent-Length: "
                    + QByteArray::number(10 * 1024 * 1024) + "\r\n\r\n" + garbage()
                                                  << false;
    // Qt's transport does not always end a reply whose bytes are not HTTP at all.
    QTest::addRow("10 MB of garbage instead of HTTP") << "server" << garbage() << true;
    QTest::addRow("closed in the headers")
            << "server" << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: appl") << false;
    // What arrives of the body is the start of a good login reply.
    QTest::addRow("closed in the body") << "server"
                                        << jsonHeader
                    + "Content-Length: " + QByteArray::number(login.size() + 100) + "\r\n\r\n"
                    + login.chopped(1) << false;
    QTest::addRow("closed in a chunk") << "server"
                                       << jsonHeader + "Transfer-Encoding: chunked\r\n\r\n"
                    + QByteArray::number(login.size(), 16) + "\r\n" + login.chopped(3)
                                       << false;
    QTest::addRow("expired certificate") << "expired" << QByteArray() << false;
    QTest::addRow("certificate for another host") << "wronghost" << QByteArray() << false;
    QTest::addRow("certificate of an unknown CA") << "untrusted" << QByteArray() << false;
}

void TestNetFaults::brokenServiceFailsOver()
{
    QFETCH(QString, certificate);
    QFETCH(QByteArray, raw);
    QFETCH(bool, endless);
    TlsTestServer good;
    // Accepts connections and keeps them open without a word: no TLS handshake.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    std::unique_ptr<TlsTestServer> broken;
    if (!certificate.isEmpty()) {
        broken = std::make_unique<TlsTestServer>(certificate);
        broken->handler = [raw](const TestRequest &) {
            return TestResponse{ 200, raw,
                                 raw.isEmpty() ? TestResponse::Hold : TestResponse::Verbatim };
        };
    }
    // Only a reply that never ends needs the watchdog, and only the first login's is short:
    // the others end by their own fault, and the working service has all the time it needs.
    const QString brokenUrl = broken
            ? broken->baseUrl()
            : QStringLiteral("https://127.0.0.1:%1/dataX/").arg(silent.serverPort());
    NetHandler::Intervals intervals = fastIntervals();
    intervals.replyWatchdog = endless ? 100 : 300000;
    const auto handler = makeHandler(&m_settings, { brokenUrl, good.baseUrl() }, intervals);
    QSignalSpy statuses(handler.get(), &NetHandler::updateStatusConnection);
    handler->login("user", "secret");
    handler->setIntervals(fastIntervals());
    QTRY_COMPARE_WITH_TIMEOUT(statuses.count(), 6, 20000);
    // Past the failover pause: the failed attempt led to one new login, not two.
    QVERIFY(waitPast(2 * fastIntervals().failoverRetry));
    QCOMPARE(jsonArguments(statuses),
             QList<QJsonObject>({ connectionStatus("wait", "authorization request"),
                                  connectionStatus("error", "Connection error"),
                                  connectionStatus("wait", "authorization request"),
                                  connectionStatus("ok", "authorization ok"),
                                  connectionStatus("wait", "get request"),
                                  connectionStatus("ok", "get request ok") }));
    QCOMPARE(handler->currentBaseUrl(), good.baseUrl());
    QCOMPARE(good.requestsTo("/login").size(), 1);
    QCOMPARE(good.requestsTo("/userConfig").value(0).headers.value("authorization"), "Bearer A1");

    if (broken && certificate != "server") {
        QVERIFY(broken->handshakes >= 1);
        QCOMPARE(broken->requests.size(), 0);
    } else if (broken) {
        // Only logins reached it (Qt's transport sends a POST again when the connection closed
        // before a whole header arrived), so no token ever went there.
        for (const TestRequest &request : std::as_const(broken->requests))
            QCOMPARE(request.headers.value("authorization"), "Basic Z3Vlc3Q6cG9ydGFsQ29kZTc3IQ==");
    }
}

QTEST_GUILESS_MAIN(TestNetFaults)
#include "tst_netfaults.moc"
