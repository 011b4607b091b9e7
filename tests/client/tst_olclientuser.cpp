// The service client as a real hub creates it, against the reference service.
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include "buildidentity.h"
#include "cvnetworkaccessmanager.h"
#include "olclientuser.h"
#include "olhub.h"
#include "olsource.h"
#include "servicefixture.h"
#include "statereply.h"
#include "testsupport.h"

using namespace Qt::Literals::StringLiterals;

namespace {
const QString statePath = u"/api/player/state"_s;
const QString versionPath = u"/api/player/version"_s;

QByteArray withBuild(const char *body)
{
    return QString::fromUtf8(body)
        .arg(uR"("version":"%1","versionCode":%2)"_s.arg(BuildIdentity::version).arg(BuildIdentity::versionCode))
        .toUtf8();
}

QString setting(const QString &key)
{
    return TestSupport::storedValue(u"ondaline.ini"_s, key);
}
} // namespace

// The client's notify signals by property name, in emission order; not the
// busy flag, which the hub's own reports toggle.
class SignalLog : public QObject
{
    Q_OBJECT
    QHash<int, QString> m_names;

public:
    explicit SignalLog(OLClientUser *client)
    {
        const QMetaMethod seen = metaObject()->method(metaObject()->indexOfSlot("seen()"));
        for (int i = client->metaObject()->propertyOffset(); i < client->metaObject()->propertyCount(); ++i) {
            const QMetaProperty property = client->metaObject()->property(i);
            if (property.hasNotifySignal() && qstrcmp(property.name(), "isProcessingPlayerRequest")) {
                m_names.insert(property.notifySignalIndex(), QString::fromLatin1(property.name()));
                connect(client, property.notifySignal(), this, seen);
            }
        }
        connect(client, &OLClientUser::authError, this, [this] { names.append(u"authError"_s); });
    }
    QStringList names;

private slots:
    void seen() { names.append(m_names.value(senderSignalIndex())); }
};

class tst_OLClientUser : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::WorkDir> m_dir;
    std::unique_ptr<RefService> m_service;
    std::unique_ptr<OLHub> m_hub;
    OLClientUser *m_client = nullptr;

    bool startService(quint16 port)
    {
        TestSupport::Station station;
        station.logoFilename = u"one.png"_s;
        station.build = QJsonObject{{u"version"_s, u"1.1.16"_s}, {u"code"_s, 101160}, {u"filename"_s, u"new.exe"_s}};
        m_service = std::make_unique<RefService>();
        QString error;
        return TestSupport::startService(*m_service, station, port, &error) || (qWarning() << error, false);
    }
    bool createHub(const QByteArray &ini = {})
    {
        const bool written = ini.isEmpty() || TestSupport::writeFile(u"ondaline.ini"_s, ini);
        m_hub = std::make_unique<OLHub>();
        m_client = m_hub->clientUser();
        return written;
    }
    bool waitIdle()
    {
        return TestSupport::waitFor([this] { return !m_client->isProcessingPlayerRequest(); }, 10000);
    }
    // Lets what the hub sent at start finish, then clears the request log.
    bool settle()
    {
        const QString offered = m_service->baseUrl() + u"/playerBuild/new.exe"_s;
        const bool ok = TestSupport::waitFor([&] { return m_client->newVersionUrl() == offered; }, 10000) && waitIdle();
        m_service->clearRequests();
        return ok;
    }
    // One state exchange answered with exactly this status and body.
    bool exchange(const QByteArray &replyBody)
    {
        m_service->forceNextReply(200, replyBody, statePath);
        m_client->login(u"op"_s, u"secret"_s);
        return m_client->isProcessingPlayerRequest() && waitIdle();
    }

private slots:
    void initTestCase() { QCoreApplication::setOrganizationDomain(u"com.tarnwell.ondaline"_s); }
    void init()
    {
        m_dir = std::make_unique<TestSupport::WorkDir>();
        QVERIFY(startService(0));
        OLClientUser::setServiceBaseUrl(m_service->baseUrl());
    }
    void cleanup()
    {
        m_hub.reset();
        m_service.reset();
        m_dir.reset();
    }

    void stateReplyCheck_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("isVersion");
        QTest::addColumn<QString>("problem");
        const auto row = [](const char *name, const QByteArray &body, const char *problem, bool isVersion = false) {
            QTest::newRow(name) << body << isVersion << QString::fromLatin1(problem);
        };
        const char *notWhole = R"(member "userId" is not a whole number)";
        row("a session", R"({"sid":"S3CR3T","userId":7,"city":null,"streams":[{"streamUrl":"a"}]})", "");
        row("end of session", R"({"sid":""})", "");
        row("empty body", " \n", "is empty");
        row("array", R"([{"sid":"S3CR3T","userId":3}])", "is not a JSON object");
        row("cut off", R"({"sid":"S3CR3T","userId":3)", "is not JSON: ");
        row("maintenance notice", R"({"error":"maintenance"})", R"(has no "sid" text)");
        row("user id as text", R"({"sid":"S3CR3T","userId":"7"})", notWhole);
        row("user id with a fraction", R"({"sid":"S3CR3T","userId":7.5})", notWhole);
        row("user id beyond 32 bits", R"({"sid":"S3CR3T","userId":4294967296})", notWhole);
        row("session without a user", R"({"sid":"S3CR3T","username":"op"})", R"(has a "sid" but no "userId")");
        row("city as a number", R"({"sid":"S3CR3T","userId":7,"city":7})", R"(member "city" is not a text)");
        row("huge city", R"({"sid":"s","userId":7,"city":")" + QByteArray(10000, 'x') + R"("})", R"(member "city" is not a text)");
        row("stream without a url", R"({"sid":"s","userId":7,"streams":[{"streamUrl":"a"},{"url":1}]})",
            R"(member "streams" is not a list of streams)");
        row("two megabytes", QByteArray(2 * 1024 * 1024, ' '), "is larger than 1048576 bytes");
        row("version reply needs no sid", R"({"newVersion":"2.0","sid":5})", "", true);
        row("version code as text", R"({"newVersionCode":"101170"})", R"(member "newVersionCode" is not a whole number)", true);
    }
    // The reason names a member, never a value: a sid has no place in the log.
    void stateReplyCheck()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, isVersion);
        QFETCH(QString, problem);
        QJsonObject reply;
        const QString found = StateReply::check(body, &reply, isVersion ? StateReply::Kind::Version : StateReply::Kind::State);
        QVERIFY2(problem.isEmpty() ? found.isEmpty() : found.startsWith(problem), qPrintable(found));
        QCOMPARE(reply.isEmpty(), !problem.isEmpty());
        QVERIFY(!found.contains(u"S3CR3T"_s));
    }

    void retryDelayDoublesUpToTheReportPeriod()
    {
        for (const auto &[previous, next] : std::initializer_list<std::pair<int, int>>{
                 {0, 2000}, {-1, 2000}, {2000, 4000}, {32000, 60000}, {60000, 60000}})
            QCOMPARE(StateReply::nextRetryDelayMs(previous), next);
    }

    void loginSessionAndLogout()
    {
        m_service->setStationStreams(u"st1"_s, {u"http://127.0.0.1:9/one"_s});
        QVERIFY(createHub() && settle());
        // A blank name, or a blank password without a stored session, sends nothing.
        m_client->login(u"  \t "_s, u"secret"_s);
        m_client->login(u"op"_s, u"   "_s);
        QVERIFY(!m_client->isProcessingPlayerRequest());
        SignalLog log(m_client);
        m_client->login(u" op "_s, u"\tsecret "_s);
        QVERIFY(waitIdle() && m_client->isLoggedIn());
        const auto login = m_service->requests(statePath).value(0);
        QCOMPARE(login.body, withBuild(R"({"pass":"secret","updatePeriodMs":60000,"user":"op",%1})"));
        QCOMPARE(login.headers.value("content-type"), "application/json");
        QCOMPARE(login.headers.value("referer"), "com.tarnwell.ondaline");
        // The hub relies on this order: identity, then isLoggedIn, then streams.
        const QStringList order = u"sid username userId city stationName stationLogoUrl isLoggedIn streams"_s.split(u' ');
        QCOMPARE(log.names.mid(0, order.size()), order);
        QCOMPARE(m_client->stationName(), u"Radio One"_s);
        QVERIFY(!TestSupport::readFile(u"ondaline.ini"_s).contains("secret"));

        // The same answer again, to a report and to a version check: no notice.
        QTRY_VERIFY(m_client->nam()->findChildren<QNetworkReply *>().isEmpty());
        log.names.clear();
        m_client->sendPlayerState();
        m_client->versionCheck();
        QTRY_COMPARE(m_service->requests(versionPath).size(), 1);
        QCOMPARE(m_service->requests(versionPath).at(0).body, withBuild("{%1}"));
        QTRY_VERIFY(m_client->nam()->findChildren<QNetworkReply *>().isEmpty());
        QCOMPARE(log.names, QStringList());
        m_client->login(u" "_s, QString()); // a session does not make a blank name send
        QVERIFY(!m_client->isProcessingPlayerRequest());

        // The service's way of ending a session: every member it leaves out resets.
        QVERIFY(exchange(R"({"sid":""})"));
        QCOMPARE(log.names, order + u"newVersion newVersionCode newVersionUrl"_s.split(u' '));
        QCOMPARE(m_client->stationLogoUrl(), m_service->baseUrl() + u"/stationFormat/"_s);
        QCOMPARE(setting(u"sid"_s), QString());

        // Forbidden while logged in: a logout with the old sid, the name kept;
        // the body of a 403 is never read.
        m_service->addSession(u"s-403"_s, u"op"_s);
        QVERIFY(exchange(R"({"sid":"s-403","username":"op","userId":7})"));
        m_service->forceNextReply(403, R"({"sid":"ignored","userId":9})", statePath);
        m_client->sendPlayerState();
        QVERIFY(waitIdle());
        QCOMPARE(m_client->sid(), QString());
        QCOMPARE(m_client->userId(), 0);
        QCOMPARE(m_client->username(), u"op"_s);
        QTRY_VERIFY(!m_service->hasSession(u"s-403"_s));
        QVERIFY(!log.names.contains(u"authError"_s));

        // A newer build is offered only above the running one and with a file to fetch.
        struct Offer { const char *version; int above; const char *file; bool offered; };
        for (const Offer &o : {Offer{"9.1", 1, "b.exe", true}, Offer{"9.2", 0, "b.exe", false}, Offer{"9.3", 1, "", false}}) {
            const qlonglong code = BuildIdentity::versionCode + o.above;
            const QJsonObject offer{{u"newVersion"_s, o.version}, {u"newVersionCode"_s, code},
                                    {u"newVersionFilename"_s, o.file}};
            m_service->forceNextReply(200, QJsonDocument(offer).toJson(), versionPath);
            m_client->versionCheck();
            QTRY_COMPARE(m_client->newVersion(), QString::fromLatin1(o.version));
            QCOMPARE(m_client->newVersionCode(), code);
            QCOMPARE(m_client->newVersionUrl(), o.offered ? m_service->baseUrl() + u"/playerBuild/b.exe"_s : QString());
        }
    }

    // A later request abandons the earlier: were its abort handled, it would
    // log an error and emit authError. A request sent by a handler of the
    // reply keeps the busy flag up.
    void requestRaces()
    {
        QVERIFY(createHub() && settle());
        m_service->addSession(u"known-sid"_s, u"op"_s);
        QVERIFY(exchange(R"({"sid":"known-sid","username":"op","userId":0})"));
        m_service->clearRequests();
        m_service->setReplyDelayMs(-1);
        m_client->login(u"op"_s, QString()); // a report with the stored sid
        QTRY_COMPARE(m_service->requests(statePath).size(), 1);
        m_service->setReplyDelayMs(0);
        SignalLog log(m_client);
        QSignalSpy busy(m_client, &OLClientUser::isProcessingPlayerRequestChanged);
        m_client->login(u"op"_s, u"secret"_s);
        QCOMPARE(busy.count(), 2);
        QVERIFY(waitIdle() && m_client->isLoggedIn());
        QVERIFY(!log.names.contains(u"authError"_s));
        QCOMPARE(m_service->requests(statePath).size(), 2);

        connect(m_client, &OLClientUser::cityChanged, m_client, [this] {
            m_service->setReplyDelayMs(-1);
            m_client->sendPlayerState();
        });
        m_service->forceNextReply(200, R"({"sid":"s-first","userId":0,"city":"Elsewhere"})", statePath);
        m_client->login(u"op"_s, u"secret"_s);
        QTRY_COMPARE(m_service->requests(statePath).size(), 4);
        QVERIFY(m_client->isProcessingPlayerRequest());
    }

    void storedSessionCheck_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("kept");
        QTest::newRow("not a session") << 200 << QByteArray(R"({"error":"maintenance"})")
                                       << u"Ondaline server reply ignored: it has no \"sid\" text"_s << true;
        QTest::newRow("forbidden: the sid is forgotten") << 403 << QByteArray(R"({"sid":"ignored","userId":9})")
                                                         << u"Ondaline server replied forbidden, auth error"_s << false;
    }
    // Whatever answers the stored session's check at start, the station's
    // list stays; nonsense keeps the session too.
    void storedSessionCheck()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, kept);
        const QString stream = u"http://7:s-old@127.0.0.1:9/a.mp3"_s;
        m_service->forceNextReply(status, body, statePath);
        TestSupport::LogSpy spy;
        QVERIFY(createHub(TestSupport::sourcesIni({{stream, 1.0}}, "sid=s-old\nusername=op")));
        SignalLog log(m_client);
        QVERIFY(waitIdle());
        QTEST(spy.lines().filter(u"Ondaline server repl"_s).value(0), "line");
        log.names.removeIf([](const QString &name) { return name.startsWith(u"newVersion"); }); // the start's check
        QCOMPARE(log.names, kept ? QStringList() : (QStringList{u"sid"_s, u"authError"_s}));
        QCOMPARE(m_hub->sources()->count(), 1);
        QCOMPARE(setting(u"sources/1/streamUrl"_s), stream);
        QCOMPARE(setting(u"sid"_s), kept ? u"s-old"_s : QString());
        QCOMPARE(setting(u"username"_s), u"op"_s);
        // Without a sid neither a report nor a password-less login sends anything.
        m_client->sendPlayerState();
        m_client->login(u"op"_s, QString());
        QCOMPARE(m_client->isProcessingPlayerRequest(), kept);
    }

    // The service down while the PC starts: the stored session is checked
    // again within seconds, not at the next minute's report.
    void storedSessionIsRetriedSoonWhenTheServiceIsBack()
    {
        const quint16 port = m_service->port();
        m_service.reset();
        QVERIFY(createHub("[General]\nsid=s-stored\nusername=op\n"));
        QSignalSpy authError(m_client, &OLClientUser::authError);
        QTRY_COMPARE(authError.count(), 1);
        QVERIFY2(startService(port), "the service could not take its port back");
        m_service->addSession(u"s-stored"_s, u"op"_s);
        QTRY_VERIFY_WITH_TIMEOUT(m_client->isLoggedIn(), 15000);
        QCOMPARE(m_service->requests(statePath).size(), 1);
    }

    void failedRequest_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("code");
        QTest::newRow("no answer in time to a report") << u"hang"_s << u"report"_s << u"OperationCanceledError"_s;
        QTest::newRow("server error at login") << u"500"_s << u"login"_s << u"InternalServerError"_s;
        QTest::newRow("version check refused") << u"403"_s << u"version"_s << u"ContentAccessDenied"_s;
    }
    // Logged in, a failure changes nothing; logged out it is an auth error;
    // a failed version check touches neither the offer nor the busy flag.
    // The line never shows the URL's credentials.
    void failedRequest()
    {
        QFETCH(QString, failure);
        QFETCH(QString, request);
        QFETCH(QString, code);
        QVERIFY(createHub() && settle());
        if (request == u"report")
            QVERIFY(exchange(R"({"sid":"s-report","userId":7})"));
        const bool isVersion = request == u"version";
        const QString base = m_service->baseUrl();
        OLClientUser::setServiceBaseUrl(QString(base).replace(u"//"_s, u"//alice:hunter2@"_s));
        m_client->nam()->setTimeoutMs(300);
        m_service->setReplyDelayMs(failure == u"hang" ? -1 : 0);
        if (failure.toInt() > 0)
            m_service->forceNextReply(failure.toInt(), R"({"newVersion":"0","newVersionCode":1})",
                                      isVersion ? versionPath : statePath);
        SignalLog log(m_client);
        QSignalSpy busy(m_client, &OLClientUser::isProcessingPlayerRequestChanged);
        TestSupport::LogSpy spy;
        if (isVersion)
            m_client->versionCheck();
        else if (request == u"report")
            m_client->sendPlayerState();
        else
            m_client->login(u"op"_s, u"secret"_s);
        QTRY_VERIFY(m_client->nam()->findChildren<QNetworkReply *>().isEmpty() && waitIdle());
        const QString line = isVersion ? u"Error Ondaline version check request: \""_s + base + versionPath
                                       : u"Error Ondaline send player state request: \""_s + base + statePath;
        QCOMPARE(spy.count({line + u'"', u"Code: QNetworkReply::"_s + code}), 1);
        QCOMPARE(spy.count(u"hunter2"_s), 0);
        QCOMPARE(log.names, request == u"login" ? QStringList{u"authError"_s} : QStringList());
        QCOMPARE(busy.count(), isVersion ? 0 : 2);
    }

    void reportBody()
    {
        const QString stream = u"http://alice:hunter2@127.0.0.1:9/live"_s;
        QVERIFY(createHub(TestSupport::sourcesIni({{stream, 0.5}, {u"record:0"_s, 1.0}})) && settle());
        // Not playing, so nothing overwrites this level.
        QVERIFY(QMetaObject::invokeMethod(m_hub->sources()->get(0), "updateLevelDb", Q_ARG(double, -qInf())));
        QVERIFY(exchange(R"({"sid":"s-report","userId":0})"));
        m_client->sendPlayerState();
        QVERIFY(waitIdle());
        const QByteArray body = m_service->requests(statePath).last().body;
        QVERIFY(body.contains(R"("levelDb":null)"));
        const QJsonObject report = QJsonDocument::fromJson(body).object();
        QCOMPARE(report.keys(), u"sid sourcesInfo updatePeriodMs version versionCode"_s.split(u' '));
        QCOMPARE(report[u"sid"_s].toString(), u"s-report"_s);
        const QJsonArray info = report[u"sourcesInfo"_s].toArray();
        QCOMPARE(info.size(), 2);
        const QJsonObject first = info.at(0).toObject();
        QCOMPARE(first.keys(), u"activityDurationMs connectionDurationMs isActive isConnected isPlaying isRecordDevice "
                               u"isSilentSound isSilentSoundByLevel isStalled level levelDb soundByLevelDurationMs "
                               u"soundDurationMs streamUrl volumeLevel"_s.split(u' '));
        QCOMPARE(first[u"streamUrl"_s].toString(), u"http://127.0.0.1:9/live"_s);
        QCOMPARE(first[u"volumeLevel"_s].toDouble(), 0.5);
        QCOMPARE(first[u"isRecordDevice"_s].toBool(), false);
        QCOMPARE(info.at(1)[u"streamUrl"_s].toString(), u"record:0"_s);
        QCOMPARE(info.at(1)[u"isRecordDevice"_s].toBool(), true);
    }
};

QTEST_GUILESS_MAIN(tst_OLClientUser)
#include "tst_olclientuser.moc"
