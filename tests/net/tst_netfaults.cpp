#include "net/nethandler.h"
#include "tlstestserver.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSettings>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>

#include <memory>

// The server client against broken services at the first base URL, a working one at the
// second: each attempt ends in bounded time with the status "error", the login goes on to the
// second base URL, and nothing but the login itself ever reaches the broken one.
namespace {
const QString dataDir = QStringLiteral(TEST_DATA_DIR);
const QByteArray serviceAuthorization("Basic Z3Vlc3Q6cG9ydGFsQ29kZTc3IQ==");

enum Fault {
    SilentSocket, // accepts the connection, never says a word: no TLS handshake
    SilentService, // completes the handshake, reads the request, never answers
    GarbageBody, // an HTTP reply whose body is 10 MB of random bytes
    GarbageStream, // 10 MB of random bytes in place of an HTTP reply
    ClosedInHeaders,
    ClosedInBody,
    ClosedInChunk,
    ExpiredCertificate,
    WrongHostCertificate,
};

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject status(const char *state, const QString &message)
{
    return QJsonObject{ { "status", QString::fromLatin1(state) }, { "message", message } };
}

QByteArray garbage()
{
    QByteArray bytes(10 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(6);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes;
}

TestResponse workingService(const TestRequest &request)
{
    if (request.path.endsWith("/login"))
        return { 200,
                 json({ { "status", 0 },
                        { "access_token", "A1" },
                        { "refresh_token", "R1" },
                        { "access_level", 3 } }),
                 {},
                 0 };
    if (request.path.endsWith("/userConfig"))
        return { 200, R"({"name":"Ada;;Lovelace"})", {}, 0 };
    return { 200, "{}", {}, 0 };
}

// Accepts TCP connections and keeps them open without sending anything.
class SilentSocketServer : public QObject
{
public:
    SilentSocketServer()
    {
        connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++connections;
                connect(socket, &QTcpSocket::readyRead, this,
                        [this, socket] { received += socket->readAll(); });
            }
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    bool isListening() const { return m_server.isListening(); }
    QString baseUrl() const
    {
        return QStringLiteral("https://127.0.0.1:%1/dataX/").arg(m_server.serverPort());
    }

    int connections = 0;
    QByteArray received;

private:
    QTcpServer m_server; // owns the accepted sockets
};
} // namespace

class TestNetFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void brokenServiceFailsOver_data();
    void brokenServiceFailsOver();
    void everyServiceSilent();
    void brokenReplyToGet_data();
    void brokenReplyToGet();

private:
    std::unique_ptr<TlsTestServer> makeServer(const QString &name);
    // patience: the reply watchdog and the GET timeout, in milliseconds.
    std::unique_ptr<NetHandler> makeHandler(const QStringList &urls, int patience);
    std::unique_ptr<QSettings> m_settings;
};

void TestNetFaults::initTestCase()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("TLS is not available");
    // The expired and wrong-host certificates are signed by a CA of their own; trusting it
    // leaves the expiry or the host name as the one fault of each.
    QVERIFY(trustTestCa(dataDir + "/ca.crt"));
    QVERIFY(trustTestCa(dataDir + "/faultca.crt"));
    m_settings = std::make_unique<QSettings>(QStringLiteral("Tesmo"),
                                             QStringLiteral("Vexar_Anonymizer_netfaults"));
}

void TestNetFaults::init()
{
    m_settings->clear();
}

std::unique_ptr<TlsTestServer> TestNetFaults::makeServer(const QString &name)
{
    return makeTestServer(dataDir, name);
}

static NetHandler::Intervals intervalsWith(int patience)
{
    NetHandler::Intervals intervals;
    intervals.refreshTick = 50;
    intervals.refreshAfter = 600000;
    intervals.refreshRetry = 100;
    intervals.failoverRetry = 400;
    intervals.getTimeout = patience;
    intervals.replyWatchdog = patience;
    return intervals;
}

std::unique_ptr<NetHandler> TestNetFaults::makeHandler(const QStringList &urls, int patience)
{
    auto handler = std::make_unique<NetHandler>(m_settings.get(), urls);
    handler->setIntervals(intervalsWith(patience));
    return handler;
}

void TestNetFaults::brokenServiceFailsOver_data()
{
    QTest::addColumn<int>("fault");
    QTest::addRow("silent socket") << int(SilentSocket);
    QTest::addRow("silent service") << int(SilentService);
    QTest::addRow("10 MB of garbage as the body") << int(GarbageBody);
    QTest::addRow("10 MB of garbage instead of HTTP") << int(GarbageStream);
    QTest::addRow("closed in the headers") << int(ClosedInHeaders);
    QTest::addRow("closed in the body") << int(ClosedInBody);
    QTest::addRow("closed in a chunk") << int(ClosedInChunk);
    QTest::addRow("expired certificate") << int(ExpiredCertificate);
    QTest::addRow("certificate for another host") << int(WrongHostCertificate);
}

void TestNetFaults::brokenServiceFailsOver()
{
    QFETCH(int, fault);
    auto good = makeServer(QStringLiteral("server"));
    good->handler = workingService;

    std::unique_ptr<SilentSocketServer> silent;
    std::unique_ptr<TlsTestServer> broken;
    const QByteArray loginReply = json({ { "status", 0 }, { "access_token", "B1" } });
    switch (fault) {
    case SilentSocket:
        silent = std::make_unique<SilentSocketServer>();
        QVERIFY(silent->isListening());
        break;
    case ExpiredCertificate:
        broken = makeServer(QStringLiteral("expired"));
        break;
    case WrongHostCertificate:
        broken = makeServer(QStringLiteral("wronghost"));
        break;
    default:
        broken = makeServer(QStringLiteral("server"));
        break;
    }
    if (broken) {
        broken->handler = [fault](const TestRequest &) {
            if (fault == SilentService)
                return TestResponse{ 200, {}, {}, -1 };
            if (fault == GarbageBody)
                return TestResponse{
                    200, garbage(), { { "Content-Type", "application/octet-stream" } }, 0
                };
            return TestResponse{ 200, json({ { "status", 0 }, { "access_token", "B1" } }), {}, 0 };
        };
        broken->raw = [fault, loginReply](const TestRequest &) -> QByteArray {
            switch (fault) {
            case GarbageStream:
                return garbage();
            case ClosedInHeaders:
                return "HTTP/1.1 200 OK\r\nContent-Type: appl";
            case ClosedInBody:
                // The part that arrives is the start of a good login reply.
                return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                        + QByteArray::number(loginReply.size() + 100) + "\r\n\r\n"
                        + loginReply.left(loginReply.size() - 1);
            case ClosedInChunk:
                return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n"
                        + QByteArray::number(loginReply.size(), 16) + "\r\n"
                        + loginReply.left(loginReply.size() - 3);
            default:
                return {};
            }
        };
    }
    const QString brokenUrl = silent ? silent->baseUrl() : broken->baseUrl();

    // Only a service that never finishes its reply needs the watchdog; for the others it
    // stays out of the way, so that their own failure is what the test sees.
    const bool endless = fault == SilentSocket || fault == SilentService || fault == GarbageStream;
    auto handler = makeHandler({ brokenUrl, good->baseUrl() }, endless ? 1500 : 30000);
    QSignalSpy statuses(handler.get(), &NetHandler::updateStatusConnection);
    QSignalSpy content(handler.get(), &NetHandler::updateServerContent);
    QElapsedTimer clock;
    clock.start();
    handler->login("user", "secret");
    QVERIFY(content.wait(15000));
    const qint64 took = clock.elapsed();
    // The slowest paths: the reply watchdog (1.5 s), or 10 MB through TLS under a sanitizer.
    QVERIFY2(took < 10000, qPrintable(QString::number(took)));

    QVERIFY(handler->isAuthorized());
    QCOMPARE(handler->currentBaseUrl(), good->baseUrl());
    QCOMPARE(handler->accessTokenHeader(), QStringLiteral("Bearer A1"));
    QCOMPARE(good->requestsTo("/dataX//login").size(), 1);
    QCOMPARE(good->requestsTo("/dataX//userConfig").size(), 1);
    QCOMPARE(good->requestsTo("/dataX//userConfig").at(0).headers.value("authorization"),
             QByteArray("Bearer A1"));

    // The failed attempt shows as an error before the second login is sent.
    QList<QJsonObject> shown;
    for (const QList<QVariant> &emission : statuses)
        shown.append(emission.at(0).toJsonObject());
    QCOMPARE(shown.value(0), status("wait", "authorization request"));
    QCOMPARE(shown.value(1), status("error", "Connection error"));
    QCOMPARE(shown.value(2), status("wait", "authorization request"));
    QCOMPARE(shown.value(3), status("ok", "authorization ok"));

    // A little longer than the failover pause: nothing more goes to the broken service.
    QTest::qWait(600);
    if (silent) {
        QCOMPARE(silent->connections, 1);
        QVERIFY(!silent->received.contains("secret"));
        QVERIFY(!silent->received.contains("Bearer"));
    } else if (fault == ExpiredCertificate || fault == WrongHostCertificate) {
        QVERIFY(broken->handshakes >= 1);
        QCOMPARE(broken->requests.size(), 0);
    } else {
        // It had the login, and only the login: no token ever went there. Qt's own transport
        // sends a POST again when the connection closed before a whole header arrived.
        QVERIFY(!broken->requests.isEmpty());
        for (const TestRequest &request : broken->requests) {
            QCOMPARE(request.path, QByteArray("/dataX//login"));
            QCOMPARE(request.headers.value("authorization"), serviceAuthorization);
        }
    }
    QCOMPARE(good->requests.size(), 2);
}

// Nobody answers: the client keeps trying both base URLs, one watchdog interval apart, shows
// the error each time and never opens the session.
void TestNetFaults::everyServiceSilent()
{
    SilentSocketServer first;
    SilentSocketServer second;
    QVERIFY(first.isListening() && second.isListening());
    auto handler = makeHandler({ first.baseUrl(), second.baseUrl() }, 300);
    QSignalSpy statuses(handler.get(), &NetHandler::updateStatusConnection);
    handler->login("user", "secret");
    QTRY_VERIFY_WITH_TIMEOUT(first.connections >= 2 && second.connections >= 2, 10000);
    QVERIFY(!handler->isAuthorized());
    int errors = 0;
    for (const QList<QVariant> &emission : statuses)
        errors += emission.at(0).toJsonObject() == status("error", "Connection error");
    QVERIFY2(errors >= 3, qPrintable(QString::number(errors)));
}

void TestNetFaults::brokenReplyToGet_data()
{
    QTest::addColumn<int>("fault");
    QTest::addRow("silent service") << int(SilentService);
    QTest::addRow("10 MB of garbage as the body") << int(GarbageBody);
    QTest::addRow("10 MB of garbage instead of HTTP") << int(GarbageStream);
    QTest::addRow("closed in the body") << int(ClosedInBody);
}

// Once the session is open, a broken answer to a GET is reported once with an empty object or
// the timeout, the count goes back to 0, and the session stays open.
void TestNetFaults::brokenReplyToGet()
{
    QFETCH(int, fault);
    auto server = makeServer(QStringLiteral("server"));
    server->handler = [fault](const TestRequest &request) {
        if (!request.path.endsWith("/broken"))
            return workingService(request);
        if (fault == SilentService)
            return TestResponse{ 200, {}, {}, -1 };
        return TestResponse{ 200, garbage(), {}, 0 };
    };
    server->raw = [fault](const TestRequest &request) -> QByteArray {
        if (!request.path.endsWith("/broken"))
            return {};
        if (fault == GarbageStream)
            return garbage();
        if (fault == ClosedInBody)
            return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"access_tok";
        return {};
    };
    auto handler = makeHandler({ server->baseUrl() }, 30000);
    QSignalSpy content(handler.get(), &NetHandler::updateServerContent);
    handler->login("user", "secret");
    QVERIFY(content.wait(5000));
    // Qt's transport does not always finish a reply whose bytes are not HTTP at all (seen
    // under ASan); the GET timeout then ends it like a silent one.
    const bool endless = fault == SilentService || fault == GarbageStream;
    if (endless)
        handler->setIntervals(intervalsWith(1500));

    QSignalSpy finished(handler.get(), &NetHandler::getRequestFinish);
    QSignalSpy counts(handler.get(), &NetHandler::updateStatusLoadData);
    QElapsedTimer clock;
    clock.start();
    handler->getRequest("/broken", true);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    const QJsonObject timeout{ { "error", "timeout" } };
    const QJsonObject reported = finished.at(0).at(1).toJsonObject();
    if (fault == GarbageStream)
        QVERIFY(reported.isEmpty() || reported == timeout);
    else
        QCOMPARE(reported, fault == SilentService ? timeout : QJsonObject());
    QCOMPARE(counts.last().at(0).toInt(), 0);
    QTest::qWait(300);
    QCOMPARE(finished.count(), 1);
    QVERIFY(handler->isAuthorized());
    QCOMPARE(handler->accessTokenHeader(), QStringLiteral("Bearer A1"));
}

QTEST_GUILESS_MAIN(TestNetFaults)
#include "tst_netfaults.moc"
