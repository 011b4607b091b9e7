// OLClientUser against the reference service: login, the state reply, 403
// and network failures, the report body and the version check. The client is
// the one a real OLHub creates in a private working directory.
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <limits>

#include "cvnetworkaccessmanager.h"
#include "buildidentity.h"
#include "olclientuser.h"
#include "olhub.h"
#include "olsource.h"
#include "refservice.h"
#include "servicefixture.h"
#include "testsupport.h"

using namespace Qt::Literals::StringLiterals;

namespace {
const QString statePath = u"/api/player/state"_s;
const QString logoutPath = u"/api/player/logout"_s;
const QString versionPath = u"/api/player/version"_s;

QStringList words(const char *text)
{
    return QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts);
}

// The client's notify signals by property name, in emission order.
// A request body's tail: the build's own version and code.
static QByteArray withBuild(const char *body)
{
    const QString build = QStringLiteral(R"("version":"%1","versionCode":%2)")
                              .arg(BuildIdentity::version)
                              .arg(BuildIdentity::versionCode);
    return QString::fromUtf8(body).arg(build).toUtf8();
}

class SignalLog : public QObject
{
public:
    explicit SignalLog(OLClientUser *c)
    {
        on(c, &OLClientUser::isProcessingPlayerRequestChanged, "isProcessingPlayerRequest");
        on(c, &OLClientUser::isLoggedInChanged, "isLoggedIn");
        on(c, &OLClientUser::sidChanged, "sid");
        on(c, &OLClientUser::usernameChanged, "username");
        on(c, &OLClientUser::userIdChanged, "userId");
        on(c, &OLClientUser::cityChanged, "city");
        on(c, &OLClientUser::stationNameChanged, "stationName");
        on(c, &OLClientUser::stationLogoUrlChanged, "stationLogoUrl");
        on(c, &OLClientUser::streamsChanged, "streams");
        on(c, &OLClientUser::newVersionChanged, "newVersion");
        on(c, &OLClientUser::newVersionCodeChanged, "newVersionCode");
        on(c, &OLClientUser::newVersionUrlChanged, "newVersionUrl");
        on(c, &OLClientUser::authError, "authError");
    }
    // All but the busy flag, which reports sent by the hub may toggle.
    [[nodiscard]] QStringList changes() const
    {
        QStringList result = names;
        result.removeAll(u"isProcessingPlayerRequest"_s);
        return result;
    }
    QStringList names;

private:
    template <typename... Args>
    void on(OLClientUser *client, void (OLClientUser::*signal)(Args...), const char *name)
    {
        connect(client, signal, this, [this, name](Args...) { names.append(QString::fromLatin1(name)); });
    }
};
} // namespace

class tst_OLClientUser : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void loginThatSendsNothing_data();
    void loginThatSendsNothing();
    void loginReplyOrderAndLogout();
    void restartResumesTheSession();
    void laterRequestAbandonsTheEarlier_data();
    void laterRequestAbandonsTheEarlier();
    void requestSentWhileHandlingAReplyKeepsTheBusyFlag();
    void replyWithAnEmptySidResetsEverything();
    void wrongReplyChangesNothing_data();
    void wrongReplyChangesNothing();
    void wrongReplyAtStartKeepsTheStation();
    void storedSessionIsRetriedSoonWhenTheServiceIsBack();
    void newerBuildRule_data();
    void newerBuildRule();
    void identicalReplyEmitsNothing();
    void forbiddenWhileLoggedInLogsOut();
    void forbiddenWhileLoggedOutIsAnAuthError();
    void connectionRefused();
    void serverThatNeverAnswers();
    void reportBody();
    void versionCheck();

private:
    bool startService(quint16 port, QString *error);
    bool createHub(const QString &storedSid = {}, const QString &storedUsername = {});
    bool settle();
    bool waitIdle();
    bool loginAsOperator();
    bool exchange(const QByteArray &replyBody, int status = 200);
    QString setting(const QString &key, bool *present = nullptr) const;

    std::unique_ptr<TestSupport::WorkDir> m_dir;
    std::unique_ptr<RefService> m_service;
    OLHub *m_hub = nullptr;
    OLClientUser *m_client = nullptr;
};

void tst_OLClientUser::init()
{
    m_dir = std::make_unique<TestSupport::WorkDir>();

    QString error;
    QVERIFY2(startService(0, &error), qPrintable(error));
    OLClientUser::setServiceBaseUrl(m_service->baseUrl());
}

bool tst_OLClientUser::startService(quint16 port, QString *error)
{
    TestSupport::Station station;
    station.logoFilename = u"one.png"_s;
    station.build = QJsonObject{{u"version"_s, u"1.1.16"_s}, {u"code"_s, 101160}, {u"filename"_s, u"new.exe"_s}};
    m_service = std::make_unique<RefService>();
    return TestSupport::startService(*m_service, station, port, error);
}

void tst_OLClientUser::cleanup()
{
    delete m_hub;
    m_hub = nullptr;
    m_client = nullptr;
    m_service.reset();
    m_dir.reset();
}

bool tst_OLClientUser::createHub(const QString &storedSid, const QString &storedUsername)
{
    if (!storedSid.isEmpty() || !storedUsername.isEmpty()) {
        QSettings settings(u"ondaline.ini"_s, QSettings::IniFormat);
        settings.setValue(u"sid"_s, storedSid);
        settings.setValue(u"username"_s, storedUsername);
    }
    m_hub = new OLHub;
    m_client = m_hub->clientUser();
    return m_client != nullptr;
}

QString tst_OLClientUser::setting(const QString &key, bool *present) const
{
    QSettings settings(u"ondaline.ini"_s, QSettings::IniFormat);
    if (present)
        *present = settings.contains(key);
    return settings.value(key).toString();
}

bool tst_OLClientUser::waitIdle()
{
    return QTest::qWaitFor([this] { return !m_client->isProcessingPlayerRequest(); }, 10000);
}

// Lets what the hub sent at start (the version check, a report with a stored
// sid) finish, then starts from a clean request log.
bool tst_OLClientUser::settle()
{
    const QString offered = m_service->baseUrl() + u"/playerBuild/new.exe"_s;
    const bool ok = QTest::qWaitFor([&] { return m_client->newVersionUrl() == offered; }, 10000)
        && waitIdle();
    m_service->clearRequests();
    return ok;
}

bool tst_OLClientUser::loginAsOperator()
{
    m_client->login(u"op"_s, u"secret"_s);
    return QTest::qWaitFor([this] { return m_client->isLoggedIn(); }, 10000) && waitIdle();
}

// One state exchange answered with exactly this status and body.
bool tst_OLClientUser::exchange(const QByteArray &replyBody, int status)
{
    m_service->forceNextReply(status, replyBody, statePath);
    m_client->login(u"op"_s, u"secret"_s);
    return m_client->isProcessingPlayerRequest() && waitIdle();
}

void tst_OLClientUser::loginThatSendsNothing_data()
{
    QTest::addColumn<QString>("storedSid");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::newRow("blank user name") << QString() << u"  \t "_s << u"secret"_s;
    QTest::newRow("blank user name, stored sid") << u"s1"_s << u" "_s << QString();
    QTest::newRow("blank password, no sid") << QString() << u"op"_s << u"   "_s;
}

void tst_OLClientUser::loginThatSendsNothing()
{
    QFETCH(QString, storedSid);
    QFETCH(QString, username);
    QFETCH(QString, password);
    QVERIFY(createHub(storedSid));
    QVERIFY(settle());

    SignalLog log(m_client);
    m_client->login(username, password);
    // Sending is synchronous: nothing in flight now means nothing was sent.
    QVERIFY(!m_client->isProcessingPlayerRequest());
    QVERIFY(log.names.isEmpty());
    m_client->versionCheck();
    QTRY_COMPARE(m_service->requests(versionPath).size(), 1);
    QVERIFY(m_service->requests(statePath).isEmpty());
}

void tst_OLClientUser::loginReplyOrderAndLogout()
{
    m_service->setStationStreams(u"st1"_s, {u"http://127.0.0.1:9/one"_s});
    QVERIFY(createHub());
    QVERIFY(settle());
    QCOMPARE(m_client->nam()->timeoutMs(), 10000);

    SignalLog log(m_client);
    m_client->login(u" op "_s, u"\tsecret "_s);
    QVERIFY(m_client->isProcessingPlayerRequest());
    QTRY_VERIFY(m_client->isLoggedIn());
    QVERIFY(waitIdle());

    const auto login = m_service->requests(statePath).value(0);
    QCOMPARE(login.body, withBuild(R"({"pass":"secret","updatePeriodMs":60000,"user":"op",%1})"));
    QCOMPARE(login.headers.value("content-type"), "application/json");
    QCOMPARE(login.headers.value("referer"), "com.tarnwell.ondaline");
    QVERIFY(!login.headers.contains("authorization"));

    // Identity first, then isLoggedIn, then the streams the hub reconciles;
    // the version offer equals the start-up check's. Reports that the hub
    // sends in reaction may follow.
    const QStringList expected = words("isProcessingPlayerRequest sid username userId city stationName "
                                       "stationLogoUrl isLoggedIn streams");
    QCOMPARE(log.names.mid(0, expected.size()), expected);
    QCOMPARE(m_client->userId(), 7);
    QCOMPARE(m_client->stationName(), u"Radio One"_s);
    QCOMPARE(m_client->stationLogoUrl(), m_service->baseUrl() + u"/stationFormat/one.png"_s);
    QCOMPARE(m_client->streams().at(0)[u"streamUrl"_s].toString(), u"http://127.0.0.1:9/one"_s);
    const QString sid = m_client->sid();
    QVERIFY(m_service->hasSession(sid));
    QCOMPARE(setting(u"sid"_s), sid);
    QCOMPARE(setting(u"username"_s), u"op"_s);
    QFile ini(u"ondaline.ini"_s);
    QVERIFY(ini.open(QIODevice::ReadOnly));
    QVERIFY(!ini.readAll().contains("secret"));

    m_client->logout();
    QVERIFY(!m_client->isLoggedIn());
    QCOMPARE(m_client->sid(), QString());
    QCOMPARE(m_client->userId(), 0);
    QCOMPARE(m_client->city(), QString());
    QCOMPARE(m_client->stationLogoUrl(), QString());
    QCOMPARE(m_client->username(), u"op"_s);
    QCOMPARE(m_client->streams().size(), 1);
    bool present = false;
    QCOMPARE(setting(u"sid"_s, &present), QString());
    QVERIFY(present);
    QCOMPARE(setting(u"username"_s), u"op"_s);
    QTRY_VERIFY(!m_service->hasSession(sid));

    // Without a session the logout still tells the service, with an empty sid.
    m_client->logout();
    QTRY_COMPARE(m_service->requests(logoutPath).size(), 2);
    QCOMPARE(m_service->requests(logoutPath).at(1).body, R"({"sid":""})");
}

void tst_OLClientUser::restartResumesTheSession()
{
    QVERIFY(createHub());
    QVERIFY(settle());
    QVERIFY(loginAsOperator());
    const QString sid = m_client->sid();

    // Nothing but the settings file carries the session over.
    delete m_hub;
    m_service->clearRequests();
    QVERIFY(createHub());
    QCOMPARE(m_client->sid(), sid);
    QCOMPARE(m_client->username(), u"op"_s);
    QVERIFY(!m_client->isLoggedIn());
    QTRY_VERIFY(m_client->isLoggedIn());
    const auto requests = m_service->requests(statePath);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].json()[u"sid"_s].toString(), sid);
    QVERIFY(!requests[0].json().contains(u"pass"_s));
}

void tst_OLClientUser::laterRequestAbandonsTheEarlier_data()
{
    QTest::addColumn<bool>("reportFirst");
    QTest::newRow("login abandons a report") << true;
    QTest::newRow("report abandons a login") << false;
}

void tst_OLClientUser::laterRequestAbandonsTheEarlier()
{
    QFETCH(bool, reportFirst);
    QVERIFY(createHub());
    QVERIFY(settle());
    // A stored session that the service knows, not yet logged in.
    m_service->addSession(u"known-sid"_s, u"op"_s);
    QVERIFY(exchange(R"({"sid":"known-sid","username":"op","userId":0})"));
    m_service->clearRequests();

    // The first request hangs; were its abort handled, it would log a
    // network error and emit authError.
    m_service->setReplyDelayMs(-1);
    if (reportFirst)
        m_client->sendPlayerState();
    else
        m_client->login(u"op"_s, u"secret"_s);
    QTRY_COMPARE(m_service->requests(statePath).size(), 1);
    m_service->setReplyDelayMs(0);

    QSignalSpy busy(m_client, &OLClientUser::isProcessingPlayerRequestChanged);
    QSignalSpy authError(m_client, &OLClientUser::authError);
    // The second: a login, or a report with the stored sid.
    m_client->login(u"op"_s, reportFirst ? u"secret"_s : QString());
    QCOMPARE(busy.count(), 2);
    QCOMPARE(busy.at(0).at(0).toBool(), false);
    QCOMPARE(busy.at(1).at(0).toBool(), true);

    QTRY_VERIFY(m_client->isLoggedIn());
    QVERIFY(waitIdle());
    QCOMPARE(authError.count(), 0);
    const auto requests = m_service->requests(statePath);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[1].json().contains(u"user"_s), reportFirst);
}

void tst_OLClientUser::requestSentWhileHandlingAReplyKeepsTheBusyFlag()
{
    QVERIFY(createHub());
    QVERIFY(settle());
    QVERIFY(exchange(R"({"sid":"s-first","userId":0})"));

    // A reaction to the reply that reports at once, and a report that hangs.
    connect(
        m_client, &OLClientUser::cityChanged, m_client,
        [this] {
            m_service->setReplyDelayMs(-1);
            m_client->sendPlayerState();
        },
        Qt::SingleShotConnection);
    m_service->forceNextReply(200, R"({"sid":"s-first","userId":0,"city":"Elsewhere"})", statePath);
    m_service->clearRequests();
    m_client->login(u"op"_s, u"secret"_s);
    QTRY_COMPARE(m_service->requests(statePath).size(), 2);
    QCOMPARE(m_client->city(), u"Elsewhere"_s);
    QVERIFY(m_client->isProcessingPlayerRequest());
}

// The service's way of ending a session: every member it leaves out resets.
void tst_OLClientUser::replyWithAnEmptySidResetsEverything()
{
    m_service->setStationStreams(u"st1"_s, {u"http://127.0.0.1:9/one"_s});
    QVERIFY(createHub());
    QVERIFY(settle());
    QVERIFY(loginAsOperator());

    SignalLog log(m_client);
    QVERIFY(exchange(R"({"sid":""})"));
    QCOMPARE(log.changes(), words("sid username userId city stationName stationLogoUrl isLoggedIn streams "
                                  "newVersion newVersionCode newVersionUrl"));
    QCOMPARE(m_client->userId(), 0);
    QCOMPARE(m_client->stationLogoUrl(), m_service->baseUrl() + u"/stationFormat/"_s);
    QVERIFY(!m_client->isLoggedIn());
    QVERIFY(m_client->streams().isEmpty());
    QCOMPARE(m_client->newVersionUrl(), QString());
    bool present = false;
    QCOMPARE(setting(u"sid"_s, &present), QString());
    QVERIFY(present);
}

void tst_OLClientUser::wrongReplyChangesNothing_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("problem");
    const auto row = [](const char *name, const QByteArray &body, const char *problem) {
        QTest::newRow(name) << body << QString::fromLatin1(problem);
    };
    row("empty body", QByteArray(), "is empty");
    row("array", R"([{"sid":"x","userId":3}])", "is not a JSON object");
    row("cut off", R"({"sid":"x","userId":3)", "is not JSON: ");
    row("no members", "{}", R"(has no "sid" text)");
    row("maintenance notice", R"({"error":"maintenance"})", R"(has no "sid" text)");
    row("sid as a number", R"({"sid":5,"userId":7})", R"(has no "sid" text)");
    row("user id as an object", R"({"sid":"s","userId":{"id":7}})", R"(member "userId" is not a whole number)");
    row("user id as text", R"({"sid":"s","userId":"7"})", R"(member "userId" is not a whole number)");
    row("user id beyond 32 bits", R"({"sid":"s","userId":4294967296})", R"(member "userId" is not a whole number)");
    row("session without a user", R"({"sid":"s","username":"op"})", R"(has a "sid" but no "userId")");
    row("city as a number", R"({"sid":"s","userId":7,"city":7})", R"(member "city" is not a text)");
    row("huge city", R"({"sid":"s","userId":7,"city":")" + QByteArray(100000, 'x') + R"("})",
        R"(member "city" is not a text)");
    row("streams as an object", R"({"sid":"s","userId":7,"streams":{"streamUrl":"x"}})",
        R"(member "streams" is not a list of streams)");
    row("stream without a url", R"({"sid":"s","userId":7,"streams":[{"streamUrl":"http://a/"},{"url":1}]})",
        R"(member "streams" is not a list of streams)");
    row("two megabytes of junk", QByteArray(2 * 1024 * 1024, 'j'), "is larger than 1048576 bytes");
}

// A wrong reply neither logs the operator out nor touches the session:
// one warning names what was wrong, and never quotes a value.
void tst_OLClientUser::wrongReplyChangesNothing()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, problem);
    QVERIFY(createHub());
    QVERIFY(settle());
    QVERIFY(loginAsOperator());
    const QString sid = m_client->sid();

    SignalLog log(m_client);
    const QString warning = problem.startsWith(u"is larger"_s)
                                ? u"Ondaline server reply ignored: it is larger than"_s
                                : u"Ondaline server reply ignored: it "_s + problem;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^"_s + QRegularExpression::escape(warning)));
    QVERIFY(exchange(body));
    QCOMPARE(log.changes(), QStringList());
    QVERIFY(m_client->isLoggedIn());
    QCOMPARE(m_client->userId(), 7);
    QCOMPARE(setting(u"sid"_s), sid);
}

// The service answering nonsense while the PC starts must not wipe the list.
void tst_OLClientUser::wrongReplyAtStartKeepsTheStation()
{
    {
        QSettings settings(u"ondaline.ini"_s, QSettings::IniFormat);
        settings.beginWriteArray(u"sources"_s, 1);
        settings.setArrayIndex(0);
        settings.setValue(u"streamUrl"_s, u"http://7:s-old@127.0.0.1:9/a.mp3"_s);
        settings.endArray();
    }
    m_service->forceNextReply(200, R"({"error":"maintenance"})", statePath);
    QTest::ignoreMessage(QtWarningMsg, R"(Ondaline server reply ignored: it has no "sid" text)");
    QVERIFY(createHub(u"s-old"_s, u"op"_s));
    QTRY_COMPARE(m_service->requests(statePath).size(), 1);
    QVERIFY(waitIdle());
    QCOMPARE(m_client->sid(), u"s-old"_s);
    QCOMPARE(m_hub->sources()->count(), 1);
    QCOMPARE(setting(u"username"_s), u"op"_s);
    QCOMPARE(setting(u"sources/1/streamUrl"_s), u"http://7:s-old@127.0.0.1:9/a.mp3"_s);
}

// The service down while the PC starts: the stored session is checked again
// within seconds, not at the next minute's report.
void tst_OLClientUser::storedSessionIsRetriedSoonWhenTheServiceIsBack()
{
    const quint16 port = m_service->port();
    m_service.reset();
    OLClientUser::setServiceBaseUrl(u"http://127.0.0.1:%1"_s.arg(port));
    QVERIFY(createHub(u"s-stored"_s, u"op"_s));
    QSignalSpy authError(m_client, &OLClientUser::authError);
    QTRY_COMPARE(authError.count(), 1);

    QString error;
    QVERIFY2(startService(port, &error), qPrintable(u"the service could not take its port back: "_s + error));
    m_service->addSession(u"s-stored"_s, u"op"_s);
    QTRY_VERIFY_WITH_TIMEOUT(m_client->isLoggedIn(), 15000);
    QCOMPARE(m_service->requests(statePath).size(), 1);
}

void tst_OLClientUser::newerBuildRule_data()
{
    QTest::addColumn<QByteArray>("offer");
    QTest::addColumn<qlonglong>("code");
    QTest::addColumn<QString>("file");
    QTest::newRow("the running build") << QByteArray(R"("newVersionCode":101150,"newVersionFilename":"b.exe")") << 101150LL << QString();
    QTest::newRow("one above") << QByteArray(R"("newVersionCode":101151,"newVersionFilename":"b.exe")") << 101151LL << u"b.exe"_s;
    QTest::newRow("one above, no file") << QByteArray(R"("newVersionCode":101151)") << 101151LL << QString();
}

// The same rule holds for state replies and version replies.
void tst_OLClientUser::newerBuildRule()
{
    QFETCH(QByteArray, offer);
    QFETCH(qlonglong, code);
    QFETCH(QString, file);
    QVERIFY(createHub());
    QVERIFY(settle());
    const QByteArray body = R"({"sid":"","newVersion":"9.9",)" + offer + '}';
    const QString url = file.isEmpty() ? QString() : m_service->baseUrl() + u"/playerBuild/"_s + file;

    QVERIFY(exchange(body));
    QCOMPARE(m_client->newVersion(), u"9.9"_s);
    QCOMPARE(m_client->newVersionCode(), code);
    QCOMPARE(m_client->newVersionUrl(), url);

    m_service->forceNextReply(200, R"({"newVersion":"1.0"})", versionPath);
    m_client->versionCheck();
    QTRY_COMPARE(m_client->newVersion(), u"1.0"_s);
    QCOMPARE(m_client->newVersionUrl(), QString());
    m_service->forceNextReply(200, body, versionPath);
    m_client->versionCheck();
    QTRY_COMPARE(m_client->newVersion(), u"9.9"_s);
    QCOMPARE(m_client->newVersionCode(), code);
    QCOMPARE(m_client->newVersionUrl(), url);
}

void tst_OLClientUser::identicalReplyEmitsNothing()
{
    m_service->setStationStreams(u"st1"_s, {u"http://127.0.0.1:9/one"_s, u"http://127.0.0.1:9/two"_s});
    QVERIFY(createHub());
    QVERIFY(settle());
    QVERIFY(loginAsOperator());

    // A report answered with the same session, station and streams, then a
    // version reply repeating what the state reply said.
    SignalLog log(m_client);
    m_client->sendPlayerState();
    QVERIFY(waitIdle());
    QVERIFY(m_service->requests(statePath).size() >= 2);
    m_client->versionCheck();
    QTRY_COMPARE(m_service->requests(versionPath).size(), 1);
    QTRY_VERIFY(m_client->nam()->findChildren<QNetworkReply *>().isEmpty());
    QCOMPARE(log.changes(), QStringList());
}

void tst_OLClientUser::forbiddenWhileLoggedInLogsOut()
{
    QVERIFY(createHub());
    QVERIFY(settle());
    QVERIFY(loginAsOperator());

    QSignalSpy authError(m_client, &OLClientUser::authError);
    QTest::ignoreMessage(QtWarningMsg, "Ondaline server replied forbidden, logout");
    // The body of a 403 is never read.
    m_service->forceNextReply(403, R"({"sid":"ignored","userId":9})", statePath);
    m_client->sendPlayerState();
    QVERIFY(waitIdle());
    QVERIFY(!m_client->isLoggedIn());
    QCOMPARE(m_client->sid(), QString());
    QCOMPARE(setting(u"sid"_s), QString());
    QCOMPARE(authError.count(), 0);
    QTRY_COMPARE(m_service->requests(logoutPath).size(), 1);
    // No second report, hence no second logout: the sid is gone.
    m_client->sendPlayerState();
    QVERIFY(!m_client->isProcessingPlayerRequest());
}

// A stored session the service refuses is forgotten at the first refusal:
// no report with it every minute, and Login asks for a password again.
void tst_OLClientUser::forbiddenWhileLoggedOutIsAnAuthError()
{
    QTest::ignoreMessage(QtWarningMsg, "Ondaline server replied forbidden, auth error");
    QVERIFY(createHub(u"stale-sid"_s, u"op"_s));
    QSignalSpy authError(m_client, &OLClientUser::authError);
    QTRY_COMPARE(authError.count(), 1);
    QVERIFY(!m_client->isLoggedIn());
    QCOMPARE(m_client->sid(), QString());
    QCOMPARE(setting(u"sid"_s), QString());
    QCOMPARE(setting(u"username"_s), u"op"_s);
    QVERIFY(m_service->requests(logoutPath).isEmpty());

    QVERIFY(settle());
    m_client->login(u"op"_s, QString());
    QVERIFY(!m_client->isProcessingPlayerRequest());
    QVERIFY(m_service->requests(statePath).isEmpty());
}

void tst_OLClientUser::connectionRefused()
{
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    const QString base = u"http://127.0.0.1:%1"_s.arg(closedPort);
    OLClientUser::setServiceBaseUrl(base);
    QVERIFY(createHub());
    QVERIFY(waitIdle());

    QSignalSpy authError(m_client, &OLClientUser::authError);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(
        uR"(Error Ondaline send player state request: "%1/api/player/state" "Connection refused" Code: QNetworkReply::ConnectionRefusedError)"_s.arg(base)));
    m_client->login(u"op"_s, u"secret"_s);
    QVERIFY(waitIdle());
    QCOMPARE(authError.count(), 1);
    QVERIFY(!m_client->isLoggedIn());
}

void tst_OLClientUser::serverThatNeverAnswers()
{
    QVERIFY(createHub());
    QVERIFY(settle());
    QVERIFY(loginAsOperator());
    const QString sid = m_client->sid();

    m_client->nam()->setTimeoutMs(300);
    m_service->setReplyDelayMs(-1);
    QSignalSpy authError(m_client, &OLClientUser::authError);
    SignalLog log(m_client);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(
        uR"(Error Ondaline send player state request: "%1/api/player/state" "Operation canceled" Code: QNetworkReply::OperationCanceledError)"_s
            .arg(m_service->baseUrl())));
    m_client->sendPlayerState();
    QVERIFY(waitIdle());
    // Logged in, nothing changed.
    QCOMPARE(authError.count(), 0);
    QVERIFY(m_client->isLoggedIn());
    QCOMPARE(m_client->sid(), sid);
    QCOMPARE(log.changes(), QStringList());

    // An HTTP error other than 403 is a network error too; while logged
    // out it is an auth error.
    m_service->setReplyDelayMs(0);
    m_client->logout();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Error Ondaline send player state request: .* Code: QNetworkReply::InternalServerError$"_s));
    QVERIFY(exchange("{}", 500));
    QCOMPARE(authError.count(), 1);
}

void tst_OLClientUser::reportBody()
{
    QVERIFY(createHub());
    QVERIFY(settle());
    QCOMPARE(m_hub->sources()->count(), 0);
    QVERIFY(exchange(R"({"sid":"s-report","userId":0})"));
    m_service->clearRequests();

    // The service keeps the session going for each report.
    const QByteArray session = R"({"sid":"s-report","userId":0})";
    m_service->forceNextReply(200, session, statePath);
    m_client->sendPlayerState();
    QVERIFY(waitIdle());
    QCOMPARE(m_service->requests(statePath).value(0).body,
             withBuild(R"({"sid":"s-report","sourcesInfo":[],"updatePeriodMs":60000,%1})"));

    auto *stream = new OLSource(m_hub, QUrl(u"http://alice:hunter2@127.0.0.1:9/live"_s), 0.5, m_hub);
    m_hub->sources()->append(stream);
    m_hub->sources()->append(new OLSource(m_hub, QUrl(u"record:0"_s), 1.0, m_hub));
    // Not playing, so nothing overwrites this level.
    QVERIFY(QMetaObject::invokeMethod(stream, "updateLevelDb", Q_ARG(double, -std::numeric_limits<double>::infinity())));
    for (int i = 0; i < 10; ++i)
        m_service->forceNextReply(200, session, statePath);
    m_client->sendPlayerState();
    QVERIFY(waitIdle());
    // The sources' own changes may have sent reports too; all describe the
    // same two sources.
    const QByteArray body = m_service->requests(statePath).last().body;
    QVERIFY(!body.contains("hunter2"));
    QVERIFY(!body.contains("alice"));
    QVERIFY(body.contains(R"("levelDb":null)"));

    const QJsonArray info = QJsonDocument::fromJson(body)[u"sourcesInfo"_s].toArray();
    QCOMPARE(info.size(), 2);
    const QJsonObject first = info.at(0).toObject();
    QCOMPARE(first.keys(), words("activityDurationMs connectionDurationMs isActive isConnected isPlaying "
                                 "isRecordDevice isSilentSound isSilentSoundByLevel isStalled level levelDb "
                                 "soundByLevelDurationMs soundDurationMs streamUrl volumeLevel"));
    QCOMPARE(first[u"streamUrl"_s].toString(), u"http://127.0.0.1:9/live"_s);
    QCOMPARE(first[u"volumeLevel"_s].toDouble(), 0.5);
    QCOMPARE(first[u"isRecordDevice"_s].toBool(), false);
    QCOMPARE(info.at(1)[u"streamUrl"_s].toString(), u"record:0"_s);
    QCOMPARE(info.at(1)[u"isRecordDevice"_s].toBool(), true);
}

void tst_OLClientUser::versionCheck()
{
    QVERIFY(createHub());
    QVERIFY(settle());
    QCOMPARE(m_client->newVersion(), u"1.1.16"_s);
    QCOMPARE(m_client->newVersionCode(), 101160);

    // A failed check is logged and changes nothing, not even the busy flag.
    QSignalSpy busy(m_client, &OLClientUser::isProcessingPlayerRequestChanged);
    QSignalSpy authError(m_client, &OLClientUser::authError);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(
        uR"(^Error Ondaline version check request: "%1/api/player/version" ".*" Code: QNetworkReply::ContentAccessDenied$)"_s
            .arg(QRegularExpression::escape(m_service->baseUrl()))));
    m_service->forceNextReply(403, R"({"newVersion":"0","newVersionCode":1})", versionPath);
    m_client->versionCheck();
    QTRY_VERIFY(m_client->nam()->findChildren<QNetworkReply *>().isEmpty());
    const auto request = m_service->requests(versionPath).value(0);
    QCOMPARE(request.body, withBuild(R"({%1})"));
    QCOMPARE(request.headers.value("content-type"), "application/json");
    QCOMPARE(m_client->newVersion(), u"1.1.16"_s);
    QCOMPARE(m_client->newVersionCode(), 101160);
    QCOMPARE(busy.count(), 0);
    QCOMPARE(authError.count(), 0);

    // A wrongly typed offer changes nothing either.
    QTest::ignoreMessage(QtWarningMsg, R"(Ondaline version reply ignored: it member "newVersionCode" is not a whole number)");
    m_service->forceNextReply(200, R"({"newVersion":"2.0","newVersionCode":"101170"})", versionPath);
    m_client->versionCheck();
    QTRY_VERIFY(m_client->nam()->findChildren<QNetworkReply *>().isEmpty());
    QCOMPARE(m_client->newVersion(), u"1.1.16"_s);
}

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationDomain(u"com.tarnwell.ondaline"_s);
    tst_OLClientUser test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_olclientuser.moc"
