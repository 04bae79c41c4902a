#include "net/nethandler.h"
#include "shared/jsonhelpers.h"
#include "shared/tlstestserver.h"

#include <QNetworkAccessManager>
#include <QSettings>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {
const QJsonObject loginSent = connectionStatus("wait", "authorization request");
const QJsonObject connectionError = connectionStatus("error", "Connection error");

qsizetype loginsSent(const QSignalSpy &statuses)
{
    return jsonArguments(statuses).count(loginSent);
}
} // namespace

class TestNetHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void loginAndProfileFetch();
    void loginReplies_data();
    void loginReplies();
    void requestLifeCycle_data();
    void requestLifeCycle();
    void gateAndTokenRefresh();
    void redirectToAnotherOriginIsNotFollowed_data();
    void redirectToAnotherOriginIsNotFollowed();

private:
    // Logs in against a working service and waits for the profile.
    static bool logIn(NetHandler &handler);

    QSettings m_settings{ QStringLiteral("Tesmo"), QStringLiteral("Vexar_Anonymizer_nettest") };
};

void TestNetHandler::initTestCase()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("TLS is not available");
    QVERIFY(trustTestCertificates());
}

void TestNetHandler::init()
{
    m_settings.clear();
}

bool TestNetHandler::logIn(NetHandler &handler)
{
    QSignalSpy content(&handler, &NetHandler::updateServerContent);
    handler.login("user", "secret");
    return content.wait() && handler.isAuthorized();
}

void TestNetHandler::loginAndProfileFetch()
{
    TlsTestServer server;
    auto handler = makeHandler(&m_settings, { server.baseUrl(), "https://unused.invalid/dataX/" });
    QSignalSpy content(handler.get(), &NetHandler::updateServerContent);
    handler->login("dr.who", "tardis:42");
    QVERIFY(content.wait());

    const TestRequest login = server.requests.value(0);
    QCOMPARE(login.method, "POST");
    QCOMPARE(login.path, "/dataX//login");
    QCOMPARE(login.headers.value("authorization"), "Basic Z3Vlc3Q6cG9ydGFsQ29kZTc3IQ==");
    QCOMPARE(login.headers.value("content-type"), "application/json");
    const QJsonObject account{ { "username", "dr.who" },
                               { "password", "tardis:42" },
                               { "os_name", QSysInfo::prettyProductName() },
                               { "product", "anonymizer" },
                               { "build_source", "site" },
                               { "version", "1.0.1" } };
    QCOMPARE(login.body, QJsonDocument(account).toJson(QJsonDocument::Indented));

    QVERIFY(handler->isAuthorized());
    QCOMPARE(handler->accessTokenHeader(), "Bearer A1");
    QCOMPARE(handler->refreshTokenHeader(), "Bearer R1");
    QCOMPARE(m_settings.value("refreshToken").toString(), "Bearer R1");
    QCOMPARE(handler->serviceAccessLevel(), 3);
    // The statuses on the way are checked with the broken services (tst_netfaults).

    // Exactly one fetch, with the access token; the profile goes on whole.
    const QList<TestRequest> fetches = server.requestsTo("/userConfig");
    QCOMPARE(fetches.size(), 1);
    QCOMPARE(fetches.at(0).headers.value("authorization"), "Bearer A1");
    QCOMPARE(content.at(0).at(0).toJsonObject(), serviceProfile);

    // A new handler reads the refresh token back from the store.
    QCOMPARE(NetHandler(&m_settings, { server.baseUrl() }).refreshTokenHeader(), "Bearer R1");
}

void TestNetHandler::loginReplies_data()
{
    QTest::addColumn<QByteArray>("reply"); // of every base URL
    QTest::addColumn<QJsonObject>("shown");
    QTest::addColumn<bool>("authorized");
    QTest::addColumn<bool>("unreachable"); // the base URLs are tried in turn

    QTest::addRow("status 1 without message")
            << QByteArray(R"({"status":1})") << connectionStatus("wait", "Connection error")
            << false << false;
    QTest::addRow("status 2 with message")
            << QByteArray(R"({"status":2,"message":"account locked"})")
            << connectionStatus("error", "account locked") << false << false;
    QTest::addRow("status as the string 0")
            << QByteArray(R"({"status":"0","access_token":"A"})")
            << connectionStatus("ok", "authorization ok") << true << false;
    QTest::addRow("token without status") << QByteArray(R"({"access_token":"A"})")
                                          << connectionStatus("error", "Ok") << false << true;
    QTest::addRow("empty body") << QByteArray() << connectionError << false << true;
    QTest::addRow("HTML page") << QByteArray("<html>Bad gateway</html>") << connectionError << false
                               << true;
    QTest::addRow("JSON array") << QByteArray("[1, 2]") << connectionError << false << true;
    QTest::addRow("object without status")
            << QByteArray(R"({"detail":"x"})") << connectionError << false << true;
}

void TestNetHandler::loginReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(QJsonObject, shown);
    QFETCH(bool, authorized);
    QFETCH(bool, unreachable);
    TlsTestServer first;
    TlsTestServer second;
    first.handler = [&](const TestRequest &request) {
        return request.path.endsWith("/login") ? TestResponse{ 200, reply }
                                               : workingService(request);
    };
    second.handler = first.handler;
    auto handler = makeHandler(&m_settings, { first.baseUrl(), second.baseUrl() });
    QSignalSpy statuses(handler.get(), &NetHandler::updateStatusConnection);
    // The logins sent by half the failover pause after each answer. Timers fire in the order
    // they fall due, so the count holds however slow the machine is.
    QObject scope;
    QList<qsizetype> sentAtHalfPause;
    connect(handler.get(), &NetHandler::updateStatusConnection, &scope,
            [&](const QJsonObject &status) {
                if (status == shown)
                    QTimer::singleShot(fastIntervals().failoverRetry / 2, &scope,
                                       [&] { sentAtHalfPause.append(loginsSent(statuses)); });
            });
    handler->login("user", "secret");

    // Unreachable: the second base URL at once, the first again only after the pause.
    const QList<qsizetype> sent = unreachable ? QList<qsizetype>{ 2, 2, 3 } : QList<qsizetype>{ 1 };
    QTRY_COMPARE(sentAtHalfPause.mid(0, sent.size()), sent);
    QCOMPARE(statuses.at(1).at(0).toJsonObject(), shown);
    QCOMPARE(handler->isAuthorized(), authorized);
    if (!unreachable) { // nor is an answered login tried again after the pause
        QVERIFY(waitPast(2 * fastIntervals().failoverRetry));
        QCOMPARE(loginsSent(statuses), 1);
    }
}

void TestNetHandler::requestLifeCycle_data()
{
    QTest::addColumn<bool>("get");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("late"); // answered only after the timeout, if at all
    QTest::addColumn<QJsonObject>("data");
    QTest::addColumn<QJsonObject>("shown");

    const QJsonObject timeout{ { "error", "timeout" } };
    QTest::addRow("GET answered") << true << QByteArray(R"({"a":1})") << false
                                  << QJsonObject{ { "a", 1 } }
                                  << connectionStatus("ok", "get request ok");
    QTest::addRow("GET answered with an array")
            << true << QByteArray("[1, 2]") << false << QJsonObject()
            << connectionStatus("ok", "get request ok");
    QTest::addRow("GET answered after its timeout")
            << true << QByteArray(R"({"late":true})") << true << timeout
            << connectionStatus("error", "get request timeout");
    QTest::addRow("POST answered")
            << false << QByteArray(R"({"status":0})") << false << QJsonObject{ { "status", 0 } }
            << connectionStatus("ok", "post request ok");
    QTest::addRow("POST without an answer") << false << QByteArray() << true << timeout
                                            << connectionStatus("error", "post request timeout");
}

// One request from start to end: its report, counts and statuses, each exactly once, also when
// the watchdog ends it and the answer comes after all.
void TestNetHandler::requestLifeCycle()
{
    QFETCH(bool, get);
    QFETCH(QByteArray, answer);
    QFETCH(bool, late);
    QFETCH(QJsonObject, data);
    QFETCH(QJsonObject, shown);
    TlsTestServer server;
    server.handler = [&](const TestRequest &request) {
        return request.path.endsWith("/probe")
                ? TestResponse{ 200, answer, late ? TestResponse::Hold : TestResponse::Answer }
                : workingService(request);
    };
    auto handler = makeHandler(&m_settings, { server.baseUrl() });
    QVERIFY(logIn(*handler));
    // Short only from here on: the login and its profile fetch are guarded too.
    NetHandler::Intervals intervals = fastIntervals();
    intervals.getTimeout = intervals.replyWatchdog = late ? 100 : 300000;
    handler->setIntervals(intervals);

    QSignalSpy statuses(handler.get(), &NetHandler::updateStatusConnection);
    QSignalSpy counts(handler.get(), &NetHandler::updateStatusLoadData);
    QSignalSpy finished(handler.get(),
                        get ? QMetaMethod::fromSignal(&NetHandler::getRequestFinish)
                            : QMetaMethod::fromSignal(&NetHandler::postRequestFinish));
    const QJsonObject property{ { "row", 7 } };
    if (get)
        handler->getRequest("/probe", true);
    else
        handler->postRequest("/probe", property, serviceProfile);
    QTRY_COMPARE(finished.count(), 1);
    if (get && late) {
        QTRY_COMPARE(server.requestsTo("/probe").size(), 1);
        server.releaseHeld();
    }
    // Every reply has ended and gone with its manager, a late one too.
    QTRY_VERIFY(handler->findChildren<QNetworkAccessManager *>().isEmpty());

    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toString(), "/probe");
    QCOMPARE(finished.at(0).last().toJsonObject(), data);
    if (!get)
        QCOMPARE(finished.at(0).at(1).toJsonObject(), late ? QJsonObject() : property);
    QCOMPARE(jsonArguments(statuses),
             QList<QJsonObject>(
                     { connectionStatus("wait", get ? "get request" : "post request"), shown }));
    QCOMPARE(counts.count(), 2);
    QCOMPARE(counts.at(0), QList<QVariant>({ get ? 1 : 0, get ? 0 : 1 }));
    QCOMPARE(counts.at(1), QList<QVariant>({ 0, 0 }));
}

// The token's age is read from a clock the test moves, with the program's own intervals; each
// check of the token is made at once by name, or left to the refresh timer.
void TestNetHandler::gateAndTokenRefresh()
{
    TlsTestServer server;
    const QList<QByteArray> refreshReplies{ R"({"error":"expired"})", "oops",
                                            R"({"access_token":"A2"})", "{}" };
    const QByteArray path = "/token/refresh";
    server.handler = [&](const TestRequest &request) {
        if (!request.path.endsWith(path))
            return workingService(request);
        return TestResponse{ 200, refreshReplies.value(server.requestsTo(path).size() - 1) };
    };
    NetHandler::Intervals intervals;
    intervals.refreshTick = 10;
    auto handler = makeHandler(&m_settings, { server.baseUrl() }, intervals);
    QDateTime now = QDateTime::currentDateTime();
    handler->setClock([&now] { return now; });
    QSignalSpy counts(handler.get(), &NetHandler::updateStatusLoadData);
    QSignalSpy finished(handler.get(), &NetHandler::getRequestFinish);
    // Moves the clock on and checks the token; true when a refresh was sent.
    const auto ageBy = [&](qint64 milliseconds) {
        const qsizetype before = counts.count();
        now = now.addMSecs(milliseconds);
        QMetaObject::invokeMethod(handler.get(), "updateAcsessToken");
        return counts.count() > before;
    };

    // Before the login nothing goes out: no GET, no POST, no refresh however old the clock.
    handler->getRequest("/userConfig", true);
    handler->postRequest("/setUserConfig", {}, serviceProfile);
    QVERIFY(!ageBy(24 * 3600 * 1000));
    QCOMPARE(counts.count(), 0);
    QVERIFY(handler->findChildren<QNetworkAccessManager *>().isEmpty());
    QVERIFY(logIn(*handler));
    QVERIFY(!ageBy(890000));
    QVERIFY(ageBy(1));
    QTRY_COMPARE(finished.count(), 2); // the profile, then the refused refresh
    // A failed refresh is tried again after the short pause, not the full interval.
    QVERIFY(!ageBy(10000));
    QVERIFY(ageBy(1));
    QTRY_COMPARE(finished.count(), 3);
    QVERIFY(ageBy(10001));
    QTRY_COMPARE(finished.count(), 4);
    QCOMPARE(handler->accessTokenHeader(), "Bearer A2");
    QCOMPARE(handler->serviceAccessLevel(), 0);
    QCOMPARE(handler->refreshTokenHeader(), "Bearer R1");
    QVERIFY(handler->isAuthorized());

    // The fresh token holds the next refresh off for the full interval; the timer sends it.
    QVERIFY(!ageBy(10001));
    now = now.addMSecs(890000);
    QTRY_COMPARE(server.requestsTo(path).size(), 4);
    for (const TestRequest &request : server.requestsTo(path)) {
        QCOMPARE(request.method, "GET");
        QCOMPARE(request.headers.value("authorization"), "Bearer R1");
    }
    QCOMPARE(server.requestsTo("/login").size(), 1);
}

void TestNetHandler::redirectToAnotherOriginIsNotFollowed_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("host");
    QTest::addRow("login to another port") << QByteArray("/login") << "127.0.0.1";
    QTest::addRow("login to another host name") << QByteArray("/login") << "localhost";
    QTest::addRow("profile fetch to another port") << QByteArray("/userConfig") << "127.0.0.1";
}

// The reply ends with the redirect refused, before anything could reach the other origin.
void TestNetHandler::redirectToAnotherOriginIsNotFollowed()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, host);
    TlsTestServer service;
    TlsTestServer elsewhere;
    // "localhost" names the same machine but another origin.
    const QString target = host == "localhost" ? service.baseUrl(host) : elsewhere.baseUrl(host);
    service.handler = [&](const TestRequest &request) {
        if (!request.path.endsWith(path))
            return workingService(request);
        return TestResponse{ 307,
                             "HTTP/1.1 307 Moved\r\nContent-Length: 0\r\nLocation: "
                                     + target.toUtf8() + request.path.mid(7) + "\r\n\r\n",
                             TestResponse::Verbatim };
    };
    NetHandler::Intervals intervals = fastIntervals();
    intervals.failoverRetry = 300000;
    auto handler = makeHandler(&m_settings, { service.baseUrl() }, intervals);
    QSignalSpy statuses(handler.get(), &NetHandler::updateStatusConnection);
    QSignalSpy content(handler.get(), &NetHandler::updateServerContent);
    handler->login("user", "secret");
    if (path == "/login") {
        QTRY_COMPARE(statuses.count(), 2);
        QCOMPARE(statuses.at(1).at(0).toJsonObject(), connectionError);
    } else {
        QTRY_COMPARE(content.count(), 1);
        QCOMPARE(content.at(0).at(0).toJsonObject(), QJsonObject());
    }
    QCOMPARE(elsewhere.handshakes, 0);
    QCOMPARE(service.requestsTo(path).size(), 1);
}

QTEST_GUILESS_MAIN(TestNetHandler)
#include "tst_nethandler.moc"
