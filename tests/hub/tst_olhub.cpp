// The hub: its pure decisions (how the list follows the service's streams,
// which source is heard) as tables; then settings, log retention, devices,
// the stored list and its operations, and the wiring of those decisions,
// with players and the service's replies stood in for through the protected
// update slots.
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <array>
#include <memory>

#include "activityrule.h"
#include "cvbass.h"
#include "cvdevices.h"
#include "logging.h"
#include "olclientuser.h"
#include "olhub.h"
#include "olsource.h"
#include "reconciliationplan.h"
#include "testsupport.h"

using TestSupport::LogSpy;
using TestSupport::WorkDir;
using TestSupport::sourcesIni;

QByteArray readIni()
{
    return TestSupport::readFile(QStringLiteral("ondaline.ini"));
}

bool writeIni(const QByteArray &content)
{
    return TestSupport::writeFile(QStringLiteral("ondaline.ini"), content);
}

// The sources array on disk after the hub's pending writes, as url=volume.
QStringList storedSources(OLHub &hub)
{
    hub.settings()->sync();
    QStringList list;
    for (const auto &source : TestSupport::storedSources(QStringLiteral("ondaline.ini")))
        list.append(source.streamUrl + QLatin1Char('=') + QString::number(source.volumeLevel));
    return list;
}

QStringList streamUrls(const OLHub &hub)
{
    QStringList urls;
    for (const OLSource *source : hub.sources()->items())
        urls.append(source->streamUrl().toString());
    return urls;
}

// Nothing listens on port 9 here: players that try stay unconnected.
namespace Streams {
const QString A = QStringLiteral("http://127.0.0.1:9/a.mp3");
const QString B = QStringLiteral("http://127.0.0.1:9/b.mp3");
const QString C = QStringLiteral("http://127.0.0.1:9/c.mp3");
const QString R = QStringLiteral("record:96");

// As the hub puts credentials in: decoded, so that any sid is carried whole.
QString withUser(const QString &url, const QString &userName, const QString &password)
{
    QUrl u(url);
    u.setUserName(userName, QUrl::DecodedMode);
    u.setPassword(password, QUrl::DecodedMode);
    return u.toString();
}
} // namespace Streams

// The active position; -1 for none, -2 for more than one.
int activeIndex(const OLHub &hub)
{
    int active = -1;
    for (int i = 0; i < hub.sources()->count(); ++i) {
        if (hub.sources()->get(i)->isActive())
            active = active < 0 ? i : -2;
    }
    return active;
}

void setConnectedAndSilent(OLSource *source, bool isConnected, bool isSilentSound)
{
    QVERIFY(QMetaObject::invokeMethod(source, "updateIsConnected", Q_ARG(bool, isConnected)));
    QVERIFY(QMetaObject::invokeMethod(source, "updateIsSilentSound", Q_ARG(bool, isSilentSound)));
}

// In the real reply's order: session and identity, isLoggedIn, streams.
void fakeStateReply(OLClientUser *client, const QString &sid, int userId, bool isLoggedIn,
                           const QStringList &streamUrls)
{
    QJsonArray streams;
    for (const QString &url : streamUrls)
        streams.append(QJsonObject{{QStringLiteral("streamUrl"), url}});
    QVERIFY(QMetaObject::invokeMethod(client, "updateSid", Q_ARG(QString, sid)));
    QVERIFY(QMetaObject::invokeMethod(client, "updateUserId", Q_ARG(int, userId)));
    QVERIFY(QMetaObject::invokeMethod(client, "updateIsLoggedIn", Q_ARG(bool, isLoggedIn)));
    QVERIFY(QMetaObject::invokeMethod(client, "updateStreams", Q_ARG(QJsonArray, streams)));
}

// Sources play only while logged in: logs in with no streams, waits for
// every source to start and clears the log.
void logIn(OLHub &hub, LogSpy &log)
{
    fakeStateReply(hub.clientUser(), QStringLiteral("s-login"), 7, true, {});
    QTRY_COMPARE(log.count(QStringLiteral("start playing")), hub.sources()->count());
    log.clear();
}

using namespace Streams;

namespace {
const QString Played = QStringLiteral("start playing");
const QString Sid = QStringLiteral("S1D-0ne");
const QString X = QStringLiteral("http://127.0.0.1:9/x.mp3");

// "7" with the session id: what the plan puts in.
QString in(const QString &url, const QString &sid = Sid)
{
    return withUser(url, QStringLiteral("7"), sid);
}

CVDevices::Device device(const QByteArray &name, quint32 flags = BASS_DEVICE_ENABLED)
{
    return CVDevices::Device{name, name.toLower(), flags};
}

QJsonObject recordEntry(const QString &name, int number)
{
    return QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("streamUrl"), QStringLiteral("record:%1").arg(number)}};
}

QList<QPointer<OLSource>> guarded(const OLHub &hub)
{
    QList<QPointer<OLSource>> list;
    for (OLSource *source : hub.sources()->items())
        list.append(source);
    return list;
}
} // namespace

class TestOLHub : public QObject
{
    Q_OBJECT

    std::unique_ptr<WorkDir> m_dir;
    std::unique_ptr<LogSpy> m_log;

    // The hub's device lines, not those of the sources and the engine.
    QStringList deviceLines() const
    {
        static const QRegularExpression hubLine(
            QStringLiteral("^(Output device changed to|New output device index|.* devices list was updated$)"));
        return m_log->lines().filter(hubLine);
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<WorkDir>();
        m_log = std::make_unique<LogSpy>();
        CVDevices::setFakeDevices({}, {{"Mic", "mic", BASS_DEVICE_ENABLED}});
    }
    void cleanup()
    {
        CVDevices::clearFakeDevices();
        m_log.reset();
        logFilePrefix.clear();
        m_dir.reset();
    }

    void plan_data()
    {
        QTest::addColumn<QStringList>("sources");
        QTest::addColumn<QStringList>("served");
        QTest::addColumn<QString>("sid");
        QTest::addColumn<int>("maxSources");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty list takes the service's, in its order")
            << QStringList() << QStringList{B, A} << Sid << 32 << QStringList{"add " + in(B), "add " + in(A)};
        QTest::newRow("a stream listed twice is added once")
            << QStringList() << QStringList{A, withUser(A, "u", "p")} << Sid << 32 << QStringList{"skip " + in(A), "add " + in(A)};
        QTest::newRow("a device from the service is refused")
            << QStringList() << QStringList{"record:0", A} << Sid << 32 << QStringList{"refuse record:0", "add " + in(A)};
        QTest::newRow("same credentials: nothing to do") << QStringList{in(A)} << QStringList{A} << Sid << 32 << QStringList();
        QTest::newRow("new credentials replay in place")
            << QStringList{withUser(A, "7", "old"), R} << QStringList{A} << Sid << 32 << QStringList{"replay 0 " + in(A)};
        QTest::newRow("sid with characters user info encodes")
            << QStringList{in(A)} << QStringList{A} << "n3w/s:d@" << 32 << QStringList{"replay 0 " + in(A, "n3w/s:d@")};
        QTest::newRow("dropped stream goes, devices stay, new ones at the end")
            << QStringList{withUser(A, "7", "old"), R, X} << QStringList{B, A} << Sid << 32
            << QStringList{"replay 0 " + in(A), "remove 2", "add " + in(B)};
        QTest::newRow("of one stream twice the last stays")
            << QStringList{withUser(A, "3", "old"), in(A)} << QStringList{A} << Sid << 32 << QStringList{"duplicate 0"};
        QTest::newRow("of one device twice the last stays")
            << QStringList{R, R} << QStringList{A} << Sid << 32 << QStringList{"duplicate 0", "add " + in(A)};
        QTest::newRow("at most maxSources")
            << QStringList{R, in(A)} << QStringList{A, B, X, C} << Sid << 3 << QStringList{"add " + in(B), "left out 2"};
    }

    void plan()
    {
        QFETCH(QStringList, sources);
        QFETCH(QStringList, served);
        QFETCH(QString, sid);
        QFETCH(int, maxSources);
        QFETCH(QStringList, expected);
        QList<ReconciliationPlan::Source> current;
        for (const QString &url : sources)
            current.append({QUrl(url), url.startsWith(u"record:")});
        const auto plan = ReconciliationPlan::make(current, served, 7, sid, maxSources);
        using Step = ReconciliationPlan::Step;
        QStringList lines;
        for (const auto &d : plan.dropped)
            lines.append((d.reason == ReconciliationPlan::Dropped::NotAStream ? "refuse " : "skip ") + d.text);
        for (const Step &step : plan.steps) {
            lines.append(QString::fromLatin1(std::array{"duplicate", "remove", "replay", "add"}[step.kind])
                         + (step.index >= 0 ? u' ' + QString::number(step.index) : QString())
                         + (step.url.isEmpty() ? QString() : u' ' + step.url.toString()));
            if (step.kind == Step::Replay || step.kind == Step::Add)
                QCOMPARE(step.url.password(), sid); // carried whole, decoded
        }
        if (plan.leftOut > 0)
            lines.append("left out " + QString::number(plan.leftOut));
        QCOMPARE(lines, expected);
    }

    // One letter a source: '-' not connected, 'c' connected and silent, 'S'
    // connected and sounding; while starting: 'k' not connected or no level
    // yet, 'w' connected and no sound heard yet, 'W' connected and sounded.
    void heard_data()
    {
        QTest::addColumn<QString>("sources");
        QTest::addColumn<int>("heard");
        const auto row = [](const char *name, const char *sources, int heard) {
            QTest::newRow(name) << QString::fromLatin1(sources) << heard;
        };
        row("empty list", "", -1);
        row("none connected: the first", "--", 0);
        row("connected though silent", "-c-", 1);
        row("first connected and sounding", "-cS", 2);
        row("all silent: the first connected", "-cc", 1);
        row("a verdict of sound comes first", "SW", 0);
        row("starting together: the first that sounds", "WW", 0);
        row("starting, the first still quiet", "wW", 1);
        row("a lower one sounding first waits for the higher", "kW", 0);
        row("a higher one still connecting holds the quiet ones", "kw", 0);
        row("a settled source stays on air while a higher reconnects", "kS", 1);
        row("a warming source sounds before its verdict", "cW", 1);
        row("held no longer: the lower one plays", "-W", 1);
    }

    void heard()
    {
        QFETCH(QString, sources);
        QFETCH(int, heard);
        using ActivityRule::Start;
        QList<ActivityRule::SourceState> states;
        for (const QChar c : sources) {
            const char k = c.toLatin1();
            const Start start = k == 'k' ? Start::Pending : k == 'w' ? Start::Quiet : k == 'W' ? Start::Sounding : Start::Settled;
            states.append({k != '-' && k != 'k', k != 'S', start});
        }
        QCOMPARE(ActivityRule::choose(states), heard);
    }

    void storedSettingsAreReadNotWrittenBack_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QVariantList>("values");
        QTest::addColumn<int>("device");
        QTest::newRow("no file: defaults") << QByteArray() << QVariantList{30, "system", true, 0, -50.0, 5000, 5000} << -1;
        QTest::newRow("stored values")
            << QByteArray("[General]\nlogsStoreDays=7\nlanguage=ru\nshowKeepRunningDialog=false\noutputDeviceIndex=1\n"
                          "silenceDetectionLevelDb=-40.5\nsilenceDetectionStartMs=1500\nsilenceDetectionEndMs=2500\n")
            << QVariantList{7, "ru", false, 1, -40.5, 1500, 2500} << 0;
    }
    void storedSettingsAreReadNotWrittenBack()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QVariantList, values);
        QFETCH(int, device);
        if (!ini.isEmpty())
            QVERIFY(writeIni(ini));
        {
            OLHub hub;
            QVariantList read;
            for (const char *key : {"logsStoreDays", "language", "showKeepRunningDialog", "outputDeviceIndex",
                                    "silenceDetectionLevelDb", "silenceDetectionStartMs", "silenceDetectionEndMs"})
                read.append(hub.property(key));
            QCOMPARE(read, values);
            QCOMPARE(CVBass::outputDevice, device);
        }
        QCOMPARE(readIni(), ini);
        QCOMPARE(m_log->lines().filter(QRegularExpression(QStringLiteral("change(d)? to"))), QStringList());
    }

    void changeIsStoredAndLogged_data()
    {
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("language") << QByteArray("language") << QVariant(QStringLiteral("en")) << QStringLiteral("Language changed to \"en\"");
        QTest::newRow("silence level") << QByteArray("silenceDetectionLevelDb") << QVariant(-45.0)
                                       << QStringLiteral("Silence detection level changed to -45 db");
        QTest::newRow("silence start") << QByteArray("silenceDetectionStartMs") << QVariant(3000)
                                       << QStringLiteral("Silence detection interval change to 3000 ms");
        QTest::newRow("sound end") << QByteArray("silenceDetectionEndMs") << QVariant(2500)
                                   << QStringLiteral("Sound detection interval change to 2500 ms");
        QTest::newRow("keep-running notice, not logged") << QByteArray("showKeepRunningDialog") << QVariant(false) << QString();
        QTest::newRow("log retention, not logged") << QByteArray("logsStoreDays") << QVariant(12) << QString();
    }
    // A change is stored, and read by the next start.
    void changeIsStoredAndLogged()
    {
        QFETCH(QByteArray, property);
        QFETCH(QVariant, value);
        QFETCH(QString, logLine);
        {
            OLHub hub;
            m_log->clear();
            QVERIFY(hub.setProperty(property, value));
            QCOMPARE(m_log->lines(), logLine.isEmpty() ? QStringList() : QStringList{logLine});
        }
        OLHub next;
        QCOMPARE(next.property(property), value);
    }

    void hostileStoredValueIsReplacedWithOneWarning_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<QString>("warning");
        const auto row = [](const char *name, const char *line, QVariant expected, const char *warning = nullptr) {
            const QList<QByteArray> parts = QByteArray(line).split('=');
            QTest::newRow(name) << QByteArray(line) << expected
                                << (warning ? QString::fromUtf8(warning)
                                            : QStringLiteral("Setting %1 \"%2\" from config is not valid, using %3")
                                                  .arg(QString::fromLatin1(parts.at(0)), QString::fromLatin1(parts.at(1)), expected.toString()));
        };
        row("days not a number", "logsStoreDays=many", 30);
        row("zero days would delete today's log", "logsStoreDays=0", 1);
        row("level not a number", "silenceDetectionLevelDb=nan", -50.0);
        row("level above full scale", "silenceDetectionLevelDb=12", 0.0);
        row("start with a unit", "silenceDetectionStartMs=5s", 5000);
        row("end beyond int", "silenceDetectionEndMs=99999999999", 5000);
        row("end too long", "silenceDetectionEndMs=9999999", 1800000);
        row("keep-running notice unreadable", "showKeepRunningDialog=maybe", true);
        // An unplugged device: the default device plays, not "No sound".
        row("device that is gone", "outputDeviceIndex=99", 0, "New output device index 99 is not valid");
    }
    void hostileStoredValueIsReplacedWithOneWarning()
    {
        QFETCH(QByteArray, line);
        QFETCH(QVariant, expected);
        QFETCH(QString, warning);
        QVERIFY(writeIni("[General]\n" + line + "\n"));
        OLHub hub;
        QCOMPARE(hub.property(line.left(line.indexOf('=')).constData()), expected);
        QCOMPARE(m_log->lines().filter(QStringLiteral("not valid")), QStringList{warning});
    }

    void retentionFollowsLogsStoreDays()
    {
        logFilePrefix = QStringLiteral("ondaline");
        const QDate today = QDate::currentDate();
        const QString tenDaysOld = logFileName(today.addDays(-10));
        const QString fiveDaysOld = logFileName(today.addDays(-5));
        const QString yearOld = logFileName(today.addDays(-365));
        for (const QString &name : {logFileName(), tenDaysOld, fiveDaysOld, yearOld})
            QVERIFY(TestSupport::writeFile(name, "x"));
        OLHub hub;
        QVERIFY2(!QFile::exists(yearOld), "retention runs at construction");
        QVERIFY(QFile::exists(tenDaysOld));
        QVERIFY(hub.setLogsStoreDays(7));
        QVERIFY(!QFile::exists(tenDaysOld));
        QVERIFY(QFile::exists(fiveDaysOld));
        // A value edited in the file takes over at the next clean-up.
        hub.settings()->setValue(QStringLiteral("logsStoreDays"), 3);
        hub.cleanOldLogFiles();
        QCOMPARE(hub.logsStoreDays(), 3);
        QVERIFY(!QFile::exists(fiveDaysOld));
        // Whatever the interface set, never today's file.
        QVERIFY(hub.setLogsStoreDays(0));
        QVERIFY(QFile::exists(logFileName()));
    }

    // The QML rows read these roles; their QML test feeds the same names.
    void sourceModelHasTheRolesTheRowsRead()
    {
        OLHub hub;
        const QList<QByteArray> names = hub.sources()->roleNames().values();
        for (const char *role : {"streamUrl", "isRecordDevice", "isActive", "activityDurationMs", "isConnected",
                                 "connectionDurationMs", "isSilentSound", "soundDurationMs", "isStalled",
                                 "isSilentSoundByLevel", "avgLevel", "avgLevelDb", "volumeLevel"})
            QVERIFY2(names.contains(role), role);
    }

    // Unusable recorders are left out but keep their number.
    void deviceListsFollowTheSystem()
    {
        CVDevices::setFakeDevices({device("Speakers")}, {device("Mic A"), device("Mic B", 0),
                                   device("Monitor", BASS_DEVICE_ENABLED | BASS_DEVICE_LOOPBACK), device("Mic D")});
        OLHub hub;
        QCOMPARE(hub.outputDevices(), (QStringList{"Default device", "No sound", "Speakers"}));
        QCOMPARE(hub.recordDevices(), (QJsonArray{recordEntry("Mic A", 0), recordEntry("Mic D", 3)}));
        CVDevices::setFakeDevices({device("Speakers")}, {device("Mic A")});
        hub.updateRecordDevicesFromBass();
        QCOMPARE(hub.recordDevices(), QJsonArray{recordEntry("Mic A", 0)});
        QCOMPARE(m_log->count(QStringLiteral("Record devices list was updated")), 1);
    }

    // Logged out a new device plays nothing; logged in it restarts every
    // source once; the same entry, or a list change that leaves it valid,
    // restarts nothing; a device that is gone falls back to the default one.
    void theOutputDevice()
    {
        CVDevices::setFakeDevices({device("Speakers"), device("HDMI")}, {});
        QVERIFY(writeIni(sourcesIni({{"record:95", 1.0}})));
        OLHub hub;
        QVERIFY(hub.setOutputDeviceIndex(3));
        QCOMPARE(CVBass::outputDevice, 2);
        QVERIFY(!m_log->loggedWithin(Played, 500));
        logIn(hub, *m_log);
        QVERIFY(hub.setOutputDeviceIndex(2));
        QCOMPARE(CVBass::outputDevice, 1);
        QCOMPARE(deviceLines(), QStringList{"Output device changed to \"Speakers\" index 2"});
        QTRY_COMPARE(m_log->count(Played), 1);

        m_log->clear();
        QVERIFY(!hub.setOutputDeviceIndex(2));
        CVDevices::setFakeDevices({device("Speakers"), device("HDMI"), device("USB")}, {});
        hub.updateOutputDevicesFromBass();
        QCOMPARE(deviceLines(), (QStringList{"Output devices list was updated", "Output device changed to \"Speakers\" index 2"}));
        QCOMPARE(hub.settings()->value("outputDeviceIndex").toInt(), 2);
        QVERIFY(!m_log->loggedWithin(Played, 300));

        m_log->clear();
        CVDevices::setFakeDevices({}, {});
        hub.updateOutputDevicesFromBass();
        QCOMPARE(deviceLines(), (QStringList{"Output devices list was updated", "New output device index 2 is not valid",
                                             "Output device changed to \"Default device\" index 0"}));
        QCOMPARE(hub.settings()->value("outputDeviceIndex").toInt(), 0);
        QCOMPARE(CVBass::outputDevice, -1);
        QTRY_COMPARE(m_log->count(Played), 1);
        QVERIFY(!m_log->loggedWithin(Played, 300));

        // Logging out stops the sources but keeps them listed.
        QVERIFY(QMetaObject::invokeMethod(hub.clientUser(), "updateIsLoggedIn", Q_ARG(bool, false)));
        QCOMPARE(m_log->count("User logged out, stop all sources"), 1);
        QCOMPARE(hub.sources()->count(), 1);
    }

    void storedList_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QStringList>("loaded");
        QTest::addColumn<QStringList>("warnings");
        const QString comma = QStringLiteral("http://127.0.0.1:9/c.mp3?a=1,2");
        QTest::newRow("order kept, unusable entries skipped")
            << sourcesIni({{A, 0.5}, {QString(), 0.8}, {"http://7:s3cret@bad host/x", 1.0}, {B, -1}, {comma, 2.0}})
            << QStringList{A + "=0.5", B + "=1", comma + "=2"}
            << QStringList{"Stream url \"\" from config is not valid", "Stream url \"http://bad host/x\" from config is not valid"};
        // A volume of -1 or 1e308 is no wish for silence or for noise.
        QTest::newRow("hand-edited, with a stale entry past the size")
            << "[sources]\n1\\streamUrl=" + A.toUtf8() + "\n1\\volumeLevel=loud\n1\\colour=red\n2\\streamUrl=" + B.toUtf8()
                   + "\n2\\volumeLevel=-1\n3\\streamUrl=" + C.toUtf8() + "\n3\\volumeLevel=1e308\n7\\streamUrl=http://127.0.0.1:9/stale.mp3\nsize=5\n"
            << QStringList{A + "=1", B + "=1", C + "=1"}
            << QStringList{"Sources size \"5\" from config is not valid, reading the 3 entries present",
                           "Setting volumeLevel \"loud\" from config is not valid, using 1",
                           "Setting volumeLevel \"-1\" from config is not valid, using 1",
                           "Setting volumeLevel \"1e308\" from config is not valid, using 1"};
        QTest::newRow("a size of two billion")
            << "[sources]\n1\\streamUrl=" + A.toUtf8() + "\n2\\streamUrl=" + B.toUtf8() + "\nsize=2147483647\n"
            << QStringList{A + "=1", B + "=1"}
            << QStringList{"Sources size \"2147483647\" from config is not valid, reading the 2 entries present"};
        QList<QPair<QString, double>> many;
        QStringList first32;
        for (int i = 0; i < 2000; ++i) {
            many.append({QStringLiteral("http://127.0.0.1:9/s%1.mp3").arg(i), 1.0});
            if (i < 32)
                first32.append(many.last().first + "=1");
        }
        QTest::newRow("two thousand sources") << sourcesIni(many) << first32
            << QStringList{"1968 sources from config left out: at most 32 sources are played"};
    }
    // Whatever the file holds, what is usable loads, nothing is written
    // back, and the next save keeps exactly that.
    void storedList()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, loaded);
        QFETCH(QStringList, warnings);
        QVERIFY(writeIni(ini));
        {
            OLHub hub;
            QStringList list;
            for (const OLSource *source : hub.sources()->items())
                list.append(source->streamUrl().toString() + '=' + QString::number(source->volumeLevel()));
            QCOMPARE(list, loaded);
            QCOMPARE(m_log->lines().filter("from config"), warnings);
            QCOMPARE(m_log->count("s3cret"), 0);
            hub.settings()->sync();
            QCOMPARE(readIni(), ini);
            hub.saveSourcesStreamsToSettings();
            QCOMPARE(storedSources(hub), loaded);
            QVERIFY2(!readIni().contains("stale") && !readIni().contains("colour"), readIni().constData());
        }
        m_log->clear();
        OLHub next;
        QCOMPARE(next.sources()->count(), loaded.size());
        QCOMPARE(m_log->count("from config"), 0);
    }

    // Whatever form a stored URL takes, its user name and password stay out
    // of every line: the load, the player's own and the display name.
    void credentialsNeverReachTheLog_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("well formed") << QStringLiteral("http://agentsmith:topsecret@127.0.0.1:9/x.mp3");
        QTest::newRow("password with #") << QStringLiteral("http://agentsmith:top#secret@127.0.0.1:9/x.mp3");
        QTest::newRow("password with /") << QStringLiteral("http://agentsmith:top/secret@127.0.0.1:9/x.mp3");
        QTest::newRow("password with ?") << QStringLiteral("http://agentsmith:top?secret@127.0.0.1:9/x.mp3");
        QTest::newRow("password with @") << QStringLiteral("http://agentsmith:top@secret@127.0.0.1:9/x.mp3");
        QTest::newRow("no scheme") << QStringLiteral("agentsmith:topsecret@127.0.0.1:9/x.mp3");
    }
    void credentialsNeverReachTheLog()
    {
        QFETCH(QString, text);
        QVERIFY(writeIni(sourcesIni({{text, 1.0}})));
        {
            OLHub hub;
            fakeStateReply(hub.clientUser(), QStringLiteral("s"), 7, true, {});
            QTRY_VERIFY(hub.sources()->isEmpty() || !m_log->lines().filter(QRegularExpression("^\"Player \\d+\"")).isEmpty());
            hub.deleteAllSources();
        }
        QVERIFY(!m_log->lines().isEmpty());
        for (const QString &line : m_log->lines()) {
            for (const char *secret : {"agentsmith", "top", "secret"})
                QVERIFY2(!line.contains(QLatin1String(secret)), qPrintable(line));
        }
    }

    void everyListChangeIsSaved()
    {
        QVERIFY(writeIni(sourcesIni({{A, 1.0}, {B, 1.0}, {C, 1.0}})));
        OLHub hub;
        QVERIFY(hub.sources()->get(0)->setVolumeLevel(0.5));
        QTRY_COMPARE(storedSources(hub).at(0), A + "=0.5");
        hub.moveSource(2, 1);
        QCOMPARE(streamUrls(hub), (QStringList{A, C, B}));
        QCOMPARE(storedSources(hub), (QStringList{A + "=0.5", C + "=1", B + "=1"}));
        QPointer<OLSource> first = hub.sources()->get(0);
        hub.deleteSource(0);
        QCOMPARE(m_log->count({"Delete source \"", A, "\" at index 0"}), 1);
        QCOMPARE(storedSources(hub), (QStringList{C + "=1", B + "=1"}));
        QTRY_VERIFY(first.isNull());
        hub.addNewRecordSource();
        QCOMPARE(m_log->count({"New source", "record:0\" created"}), 1);
        // With its device at once, not only once its player confirms it.
        QCOMPARE(storedSources(hub), (QStringList{C + "=1", B + "=1", "record:0=1"}));
        hub.deleteAllSources();
        QCOMPARE(hub.sources()->count(), 0);
        QCOMPARE(storedSources(hub), QStringList());
        QVERIFY(readIni().contains("size=0"));
    }

    // Only a warning each, nothing changed and nothing saved.
    void invalidIndexOnlyWarns()
    {
        QVERIFY(writeIni(sourcesIni({{A, 1.0}, {B, 1.0}})));
        OLHub hub;
        const QByteArray before = readIni();
        m_log->clear();
        hub.deleteSource(-1);
        hub.deleteSource(2);
        hub.moveSource(5, 0);
        hub.moveSource(0, 2);
        hub.play(-1, A);
        hub.restart(2);
        QCOMPARE(m_log->lines().filter("source"), (QStringList{"Delete source index -1 is not valid", "Delete source index 2 is not valid",
                                                               "Move source index from 5 is not valid", "Move source index to 2 is not valid",
                                                               "Play source index from -1 is not valid", "Restart source index from 2 is not valid"}));
        QCOMPARE(streamUrls(hub), (QStringList{A, B}));
        hub.settings()->sync();
        QCOMPARE(readIni(), before);
    }

    // A burst of failures restarts every source once, the whole delay after
    // the last failure.
    void deviceFailuresCoalesceIntoOneRestart()
    {
        // On "No sound": no real device is needed.
        QVERIFY(writeIni(sourcesIni({{"record:91", 1.0}, {"record:92", 1.0}}, "outputDeviceIndex=1\n")));
        OLHub hub;
        logIn(hub, *m_log);
        constexpr int delayMs = 400;
        hub.setSourceRestartIntervalMs(delayMs);
        OLSource *first = hub.sources()->get(0);
        OLSource *second = hub.sources()->get(1);
        QElapsedTimer sinceLast;
        emit first->deviceFailure();
        QTimer::singleShot(150, second, [second] { emit second->deviceFailure(); });
        QTimer::singleShot(300, first, [first, &sinceLast] {
            emit first->deviceFailure();
            sinceLast.start();
        });
        QTRY_VERIFY(m_log->count("start playing") >= 1);
        // Coarse timers may fire up to 5 % early.
        QVERIFY2(sinceLast.isValid() && sinceLast.elapsed() >= delayMs * 95 / 100, qPrintable(QString::number(sinceLast.elapsed())));
        QTRY_COMPARE(m_log->count("start playing"), 2);
        QVERIFY(!m_log->loggedWithin("start playing", 2 * delayMs));
    }

    // A script of player reports, and the source heard after each: hands
    // over when the heard one goes silent or drops, and back when a higher
    // one sounds again; the newly heard source hears of it first.
    void theHeardSourceFollowsThePlayers()
    {
        QVERIFY(writeIni(sourcesIni({{A, 1.0}, {B, 1.0}, {C, 1.0}})));
        OLHub hub;
        // Only the script decides silence here.
        hub.setSilenceDetectionStartMs(1000000000);
        hub.setSilenceDetectionEndMs(1000000000);
        QCOMPARE(activeIndex(hub), 0); // none connected: the first
        QStringList notices;
        for (OLSource *source : hub.sources()->items()) {
            connect(source, &OLSource::isActiveChanged, this, [&notices, source](bool isActive) {
                notices.append(source->streamUrl().fileName() + (isActive ? " on" : " off"));
            });
        }
        struct Step { int source; bool connected; bool silent; int heard; };
        for (const Step &step : {Step{1, true, true, 1}, Step{2, true, false, 2}, Step{1, true, false, 1},
                                 Step{1, true, true, 2}, Step{2, false, true, 1}, Step{2, true, false, 2},
                                 Step{1, true, false, 1}}) {
            notices.clear();
            setConnectedAndSilent(hub.sources()->get(step.source), step.connected, step.silent);
            QTRY_COMPARE(activeIndex(hub), step.heard);
        }
        QCOMPARE(notices, (QStringList{"b.mp3 on", "c.mp3 off"}));
        // A sounding source moved above the heard one takes over at once.
        hub.moveSource(2, 0);
        QCOMPARE(activeIndex(hub), 0);
    }

    // Recording sources count as connected from the start.
    void recordingSourceIsHeardFirstAfterStart()
    {
        QVERIFY(writeIni(sourcesIni({{A, 1.0}, {"record:93", 1.0}, {"record:94", 1.0}})));
        OLHub hub;
        QCOMPARE(activeIndex(hub), 1);
    }

    void unmetPreconditionChangesNothing_data()
    {
        QTest::addColumn<bool>("isLoggedIn");
        QTest::addColumn<int>("userId");
        QTest::addColumn<QString>("sid");
        QTest::addColumn<QStringList>("streams");
        QTest::newRow("not logged in") << false << 7 << Sid << QStringList{B};
        QTest::newRow("userId 0") << true << 0 << Sid << QStringList{B};
        QTest::newRow("empty sid") << true << 7 << QString() << QStringList{B};
        QTest::newRow("empty stream list") << true << 7 << Sid << QStringList();
    }
    void unmetPreconditionChangesNothing()
    {
        QFETCH(bool, isLoggedIn);
        QFETCH(int, userId);
        QFETCH(QString, sid);
        QFETCH(QStringList, streams);
        const QString oldA = withUser(A, "7", "old");
        QVERIFY(writeIni(sourcesIni({{oldA, 1.0}, {R, 1.0}})));
        OLHub hub;
        fakeStateReply(hub.clientUser(), sid, userId, isLoggedIn, streams);
        hub.updateSourcesFromClient();
        QCOMPARE(streamUrls(hub), (QStringList{oldA, R}));
        QCOMPARE(storedSources(hub), (QStringList{oldA + "=1", R + "=1"}));
    }

    // Added once each, with the session's credentials, stored; a second run
    // before the players confirm their URLs finds the same sources.
    void serverListIsAddedOnceWithCredentials()
    {
        OLHub hub;
        fakeStateReply(hub.clientUser(), Sid, 7, true, {A, B, withUser(A, "u", "p")});
        const QString a7 = withUser(A, "7", Sid);
        const QString b7 = withUser(B, "7", Sid);
        QCOMPARE(streamUrls(hub), (QStringList{a7, b7}));
        QCOMPARE(m_log->count("Duplicate streamUrl from client user \"" + A + "\" was skipped"), 1);
        QCOMPARE(storedSources(hub), (QStringList{a7 + "=1", b7 + "=1"}));
        QCOMPARE(activeIndex(hub), 0);
        const QList<QPointer<OLSource>> created = guarded(hub);
        hub.updateSourcesFromClient();
        QCOMPARE(guarded(hub), created);
        QCOMPARE(m_log->count(Sid), 0);
    }

    // A device of this machine is refused, at most 32 play, and they go
    // again when the list shrinks.
    void hostileStreamListIsBounded()
    {
        OLHub hub;
        QStringList streams{QStringLiteral("record:0")};
        for (int i = 0; i < 500; ++i)
            streams.append(QStringLiteral("http://127.0.0.1:9/s%1.mp3").arg(i));
        fakeStateReply(hub.clientUser(), Sid, 7, true, streams);
        QCOMPARE(hub.sources()->count(), 32);
        QVERIFY(!hub.sources()->get(0)->isRecordDevice());
        QCOMPARE(m_log->count("Stream url \"record:0\" from the server is not valid"), 1);
        QCOMPARE(m_log->count("468 streams from the server left out: at most 32"), 1);
        const QList<QPointer<OLSource>> before = guarded(hub);
        fakeStateReply(hub.clientUser(), Sid, 7, true, {A, B});
        QCOMPARE(hub.sources()->count(), 2);
        QTRY_COMPARE(std::count(before.cbegin(), before.cend(), nullptr), 32);
    }

    // The list is the operator's work: typing in the login field keeps it,
    // and only another operator's login replaces it.
    void theListBelongsToItsOperator_data()
    {
        QTest::addColumn<QByteArray>("general");
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<QString>("loggedIn");
        QTest::addColumn<bool>("kept");
        QTest::newRow("typing and fixing a typo") << QByteArray("username=op") << QStringList{"o", "", "opx"} << QString() << true;
        QTest::newRow("same operator again") << QByteArray("username=op") << QStringList{""} << "op" << true;
        QTest::newRow("another operator") << QByteArray("username=op") << QStringList() << "eve" << false;
        QTest::newRow("the owner key decides") << QByteArray("username=eve\nsourcesOwner=op") << QStringList() << "op" << true;
    }
    void theListBelongsToItsOperator()
    {
        QFETCH(QByteArray, general);
        QFETCH(QStringList, typed);
        QFETCH(QString, loggedIn);
        QFETCH(bool, kept);
        QVERIFY(writeIni(sourcesIni({{A, 0.5}, {R, 0.8}}, general)));
        OLHub hub;
        for (const QString &text : typed)
            hub.clientUser()->setUsername(text);
        if (!loggedIn.isEmpty()) {
            hub.clientUser()->setUsername(loggedIn);
            fakeStateReply(hub.clientUser(), Sid, 7, true, {});
        }
        const QStringList expected = kept ? QStringList{A + "=0.5", R + "=0.8"} : QStringList();
        QCOMPARE(storedSources(hub), expected);
        QCOMPARE(hub.sources()->count(), expected.size());
    }

    // The same sources replay with the new sid; each URL follows once its
    // player has switched.
    void newSidReplaysStreamsAndKeepsTheList()
    {
        QVERIFY(writeIni(sourcesIni({{R, 1.0}})));
        OLHub hub;
        fakeStateReply(hub.clientUser(), Sid, 7, true, {A, B});
        const QList<QPointer<OLSource>> before = guarded(hub);
        const QString newSid = QStringLiteral("n3w/s:d@");
        QVERIFY(QMetaObject::invokeMethod(hub.clientUser(), "updateSid", Q_ARG(QString, newSid)));
        QCOMPARE(guarded(hub), before);
        const QStringList expected{R, withUser(A, "7", newSid), withUser(B, "7", newSid)};
        QTRY_COMPARE(streamUrls(hub), expected);
        QTRY_COMPARE(storedSources(hub), (QStringList{R + "=1", expected.at(1) + "=1", expected.at(2) + "=1"}));
        QCOMPARE(m_log->count("n3w"), 0);
    }
};

QTEST_GUILESS_MAIN(TestOLHub)
#include "tst_olhub.moc"
