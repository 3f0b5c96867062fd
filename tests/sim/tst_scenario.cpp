/*
 * Feeds scenario texts to parseScenario and checks what comes back: a Scenario for a good text, or
 * a line number and an error for a bad one. Good texts go through accepted(), which ends the
 * program on a refusal; the refused rows call the parser directly, since a refusal is their
 * result. Later tests take a parsed Scenario further, through forConnection() for the scheduled
 * lines and through the wire codec for the longest interface list. The tests share no state, so
 * each can be run alone.
 */
#include "sim/scenario.h"
#include "device/sensorcommands.h"
#include "wire/virtualsensorprotocol.h"

#include <QtTest>

namespace {

// For texts that must parse. QVERIFY can't be used here because it returns without a value, so a
// refusal goes to qFatal, which ends the whole program instead of failing one test. The text is a
// C string and stops at its first NUL; refused() passes a length for that reason.
Scenario accepted(const char *text)
{
    const ScenarioResult result = parseScenario(text);
    if (!result.scenario)
        qFatal("refused at line %d: %s", result.line, result.error.c_str());
    return *result.scenario;
}

} // namespace

// Qt Test runs the private slots as tests, except that a slot ending in _data only fills the table
// for the slot of the same name without the suffix. Renaming one of a pair means renaming both.
class ScenarioTest : public QObject
{
    Q_OBJECT

private slots:
    void emptyFileIsThePassingDefault();
    void hashInsideAPathIsNotAComment();
    void directivesSetTheirPart();
    void fingerLinesAppend();
    void refused_data();
    void refused();
    void utf8ByteOrderMarkIsSkipped();
    void everyAppliesToMultiplesOfItsCount_data();
    void everyAppliesToMultiplesOfItsCount();
    void largestInterfaceListFitsOneFrame();
    void tooManyInterfacesIsRefusedAtTheFirstOneTooMany();
};

// A comparison with defaultScenario() alone would still pass if a default changed by mistake, so
// the values that make a run pass are also written out.
void ScenarioTest::emptyFileIsThePassingDefault()
{
    const Scenario s = accepted("# nothing here\n\n   \n");
    const Scenario d = defaultScenario();
    QCOMPARE(s.service, ServiceSetting::Running);
    // An optional holding 0 is a service that stops at the first poll. An empty optional means it
    // never stops, so the two must not be mixed up.
    QCOMPARE(s.stopPolls, std::optional<std::uint32_t>(0));
    QCOMPARE(s.interfaces, d.interfaces);
    QVERIFY(QString::fromStdString(s.interfaces.at(0)).contains("vid_5e1d"));
    QCOMPARE(s.replies, d.replies);
    QCOMPARE(s.replies.at(CMD_DRIVER_VERSION), std::optional<std::int32_t>(DRIVER_ACK_WORD));
    QCOMPARE(s.fingerAt, d.fingerAt);
    // The default finger behaviour is the timeline in fingerAt; the finger sequence stays empty
    // until a finger line fills it.
    QVERIFY(s.finger.empty());
    QVERIFY(!s.unplugAfter);
    QVERIFY(!s.virtualClock);
}

// Device paths are full of '#': only a '#' that starts a word opens a comment.
void ScenarioTest::hashInsideAPathIsNotAComment()
{
    const Scenario s = accepted("interface \\\\?\\usb#vid_1234#x # decoy\n"
                                "#interface never\n"
                                "\tinterface \\\\?\\usb#vid_5e1d#{guid}\r\n");
    QCOMPARE(s.interfaces, (std::vector<std::string>{"\\\\?\\usb#vid_1234#x", "\\\\?\\usb#vid_5e1d#{guid}"}));
}

void ScenarioTest::directivesSetTheirPart()
{
    const Scenario s = accepted("service stop-pending\n"
                                "service-stop-polls never\n"
                                "reply 102 36\n"
                                "reply 103 -2\n"
                                "reply 112 fail\n"
                                "reply 7 ack\n"
                                "latency all 3\n"
                                "latency 109 250\n"
                                "keep-cancelled 101\n"
                                "unplug-after 5\n"
                                "clock virtual\n"
                                "finger-at 900 1\n"
                                "finger-at 0 0\n"
                                "finger-at 1500 -1\n");
    QCOMPARE(s.service, ServiceSetting::StopPending);
    QVERIFY(!s.stopPolls);
    QCOMPARE(s.replies.at(102), std::optional<std::int32_t>(36));
    QCOMPARE(s.replies.at(103), std::optional<std::int32_t>(-2));
    // A reply is an optional word: fail is stored as an entry without a value, which differs from
    // having no entry for the command.
    QCOMPARE(s.replies.at(112), std::optional<std::int32_t>());
    QCOMPARE(s.replies.at(7), std::optional<std::int32_t>(DRIVER_ACK_WORD));
    QCOMPARE(s.replies.at(CMD_CALIBRATE), std::optional<std::int32_t>(0)); // untouched default
    // 109 has a latency line of its own; 105 has none and falls back to the 3 ms of "latency all".
    QCOMPARE(s.latencyFor(109), 250u);
    QCOMPARE(s.latencyFor(105), 3u);
    QCOMPARE(s.keptCancelled, std::set<std::int32_t>{CMD_DRIVER_VERSION});
    QCOMPARE(s.unplugAfter, std::optional<std::uint32_t>(5));
    QVERIFY(s.virtualClock);
    using Step = std::pair<std::uint32_t, std::int32_t>;
    // The lines were given as 900, 0, 1500 and come back ordered by time, so a file may list its
    // steps in any order.
    QCOMPARE(s.fingerAt, (std::vector<Step>{{0, 0}, {900, 1}, {1500, -1}}));
}

void ScenarioTest::fingerLinesAppend()
{
    const Scenario s = accepted("finger 0 0\nfinger 1 -5\n");
    // Two lines of two replies make one sequence of four, in file order.
    QCOMPARE(s.finger, (std::vector<std::int32_t>{0, 0, 1, -5}));
    // A finger line drops the default timeline. Only a finger-at line written in the same text
    // counts as a conflict, as the "finger and timeline" row shows.
    QVERIFY(s.fingerAt.empty());
}

void ScenarioTest::refused_data()
{
    // The reason column holds only the beginning of the expected error, so wording after it can
    // change without touching the table.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("reason");
    QTest::newRow("unknown directive") << QByteArray("service running\n\nfingers 1\n") << 3 << "unknown directive 'fingers'";
    QTest::newRow("unknown state") << QByteArray("service asleep") << 1 << "unknown service state 'asleep'";
    QTest::newRow("missing argument") << QByteArray("reply 101") << 1 << "expected: reply <cmd> <value|ack|fail|short>";
    QTest::newRow("extra argument") << QByteArray("service running now") << 1 << "expected: service <state>";
    // 2147483648 is 2^31, one more than a signed 32-bit word can hold.
    QTest::newRow("reply beyond 32 bits") << QByteArray("reply 102 2147483648") << 1 << "'2147483648' is not a signed 32-bit reply";
    QTest::newRow("reply with junk") << QByteArray("reply 102 88x") << 1 << "'88x' is not a signed 32-bit reply";
    QTest::newRow("plus sign") << QByteArray("reply 102 +88") << 1 << "'+88' is not a signed 32-bit reply";
    QTest::newRow("negative time") << QByteArray("latency all -1") << 1 << "'-1' is not a time in milliseconds";
    QTest::newRow("command not a number") << QByteArray("latency abc 5") << 1 << "'abc' is not a command word";
    QTest::newRow("kept command not a number") << QByteArray("keep-cancelled all") << 1 << "'all' is not a command word";
    QTest::newRow("polls neither count nor never") << QByteArray("service-stop-polls forever") << 1 << "'forever' is not a count or 'never'";
    QTest::newRow("negative unplug") << QByteArray("unplug-after -1") << 1 << "'-1' is not a count";
    // Each line is valid alone, so the error belongs to the second one, where the conflict arises.
    QTest::newRow("finger and timeline") << QByteArray("finger 0 1\nfinger-at 10 1\n") << 2 << "finger and finger-at cannot be combined";
    QTest::newRow("bad finger reply") << QByteArray("finger 0 one") << 1 << "'one' is not a signed 32-bit reply";
    QTest::newRow("unknown clock") << QByteArray("clock fast") << 1 << "unknown clock 'fast' (virtual, real)";
    QTest::newRow("path too long") << "interface " + QByteArray(2049, 'p') << 1 << "interface path longer than 2048 bytes";
    QTest::newRow("every without a directive") << QByteArray("every 10") << 1 << "expected: every <n> <directive ...>";
    QTest::newRow("every zero") << QByteArray("every 0 reply 103 fail") << 1 << "'0' is not a count of at least 1";
    QTest::newRow("every shared state") << QByteArray("every 10 service stopped") << 1 << "every cannot schedule 'service'";
    QTest::newRow("every nested") << QByteArray("every 10 every 2 reply 103 fail") << 1 << "every cannot schedule 'every'";
    // The directive after "every 10" is checked while parsing, not when connection 10 arrives, and
    // is reported under the line it stands on.
    QTest::newRow("every with a bad directive") << QByteArray("clock virtual\nevery 10 reply 103 maybe") << 2 << "'maybe' is not a signed 32-bit reply";
    // The length is given because a QByteArray made from a plain literal would end at the NUL: 11
    // bytes before it, the NUL and 4 after it make 16.
    QTest::newRow("nul byte in a word") << QByteArray("service run\0ning", 16) << 1 << "unknown service state 'run\\x00ning'";
    QTest::newRow("escape sequence in a word") << QByteArray("clock \x1b]0;owned\x07") << 1 << "unknown clock '\\x1b]0;owned\\x07'";
    // A refused word is quoted up to its first 40 characters and then cut with "...", so the
    // input's size does not carry over into the message.
    QTest::newRow("a word of 1 MiB") << "reply 102 " + QByteArray(1 << 20, '8') << 1
                                     << "'" + QString(40, '8') + "...' is not a signed 32-bit reply";
    // Both UTF-16 rows start with a byte order mark and contain NULs, so they need explicit
    // lengths as well.
    QTest::newRow("UTF-16, little-endian") << QByteArray("\xFF\xFEs\0e\0r\0", 8) << 1 << "UTF-16 text";
    QTest::newRow("UTF-16, big-endian") << QByteArray("\xFE\xFF\0s\0e", 6) << 1 << "UTF-16 text";
}

void ScenarioTest::refused()
{
    QFETCH(QByteArray, text);
    QFETCH(int, line);
    QFETCH(QString, reason);
    // Built from pointer and size so that the rows with NUL bytes reach the parser whole.
    const ScenarioResult result = parseScenario(std::string_view(text.constData(), std::size_t(text.size())));
    QVERIFY(!result.scenario);
    QCOMPARE(result.line, line);
    QVERIFY2(QString::fromStdString(result.error).startsWith(reason), result.error.c_str());
    // Short, and nothing in it a terminal would act on.
    QVERIFY2(result.error.size() <= 200, result.error.substr(0, 200).c_str());
    // Printable ASCII only. Bytes from 0x80 up fail on either kind of char: as negative numbers
    // where it is signed, as too large where it is not.
    for (const char c : result.error)
        QVERIFY2(c >= 0x20 && c < 0x7F, result.error.c_str());
}

// The mark some editors put first is not part of the first directive.
void ScenarioTest::utf8ByteOrderMarkIsSkipped()
{
    // If the mark were kept, the first word would not match "service" and accepted() would end the
    // program.
    QCOMPARE(accepted("\xEF\xBB\xBFservice stopped\n").service, ServiceSetting::Stopped);
}

// Later lines beat earlier ones; a scheduled finger replaces the connection's finger script.
void ScenarioTest::everyAppliesToMultiplesOfItsCount_data()
{
    QTest::addColumn<int>("connection");
    QTest::addColumn<QString>("reply103");
    QTest::addColumn<QList<int>>("finger");
    QTest::addColumn<int>("unplugAfter"); // -1: none
    QTest::addColumn<uint>("latency103");
    QTest::newRow("1: as the file says") << 1 << "0" << QList<int>{} << -1 << 0u;
    QTest::newRow("3: finger") << 3 << "0" << QList<int>{0, 1} << -1 << 0u;
    QTest::newRow("5: latency") << 5 << "0" << QList<int>{} << -1 << 9u;
    QTest::newRow("7: unplug") << 7 << "0" << QList<int>{} << 2 << 0u;
    QTest::newRow("10: failed call and latency") << 10 << "fail" << QList<int>{} << -1 << 9u;
    // 20 is a multiple of 5, 10 and 20. Both reply lines apply in file order, so -2 overwrites the
    // failed call, while the latency line adds its 9 ms independently.
    QTest::newRow("20: the later line wins") << 20 << "-2" << QList<int>{} << -1 << 9u;
    QTest::newRow("21: finger and unplug") << 21 << "0" << QList<int>{0, 1} << 2 << 0u;
    // 0 is a multiple of every count, so a bare remainder test would apply all five lines.
    // Connection 0 must get none of them.
    QTest::newRow("0: no connection") << 0 << "0" << QList<int>{} << -1 << 0u;
}

void ScenarioTest::everyAppliesToMultiplesOfItsCount()
{
    QFETCH(int, connection);
    QFETCH(QString, reply103);
    QFETCH(QList<int>, finger);
    QFETCH(int, unplugAfter);
    QFETCH(uint, latency103);
    const Scenario base = accepted("every 10 reply 103 fail\n"
                                   "every 20 reply 103 -2\n"
                                   "every 3 finger 0 1\n"
                                   "every 7 unplug-after 2\n"
                                   "every 5 latency all 9\n");
    // Scheduled lines are kept apart in schedule and leave the base replies alone; forConnection()
    // returns the scenario with the matching ones applied.
    QCOMPARE(base.replies.at(CMD_INTERRUPT_TEST), std::optional<std::int32_t>(0));
    QCOMPARE(base.schedule.size(), std::size_t(5));
    const Scenario s = base.forConnection(std::uint64_t(connection));
    // Three divisors cover the five lines, because multiples of 10 and 20 are multiples of 5 too.
    QCOMPARE(base.scheduledFor(std::uint64_t(connection)),
             connection > 0 && (connection % 3 == 0 || connection % 5 == 0 || connection % 7 == 0));
    const auto reply = s.replies.at(CMD_INTERRUPT_TEST);
    QCOMPARE(reply ? QString::number(*reply) : QStringLiteral("fail"), reply103);
    QCOMPARE(QList<int>(s.finger.begin(), s.finger.end()), finger);
    QCOMPARE(s.fingerAt.empty(), !finger.isEmpty()); // the default timeline, unless replaced
    QCOMPARE(s.unplugAfter ? int(*s.unplugAfter) : -1, unplugAfter);
    // A scheduled unplug is marked as belonging to one connection, unlike a plain unplug-after
    // line.
    QCOMPARE(s.unplugThisConnectionOnly, unplugAfter >= 0);
    QCOMPARE(s.latencyFor(CMD_INTERRUPT_TEST), latency103);
}

// The whole list goes out in one reply: the parser must refuse what the codec could not send.
void ScenarioTest::largestInterfaceListFitsOneFrame()
{
    const QByteArray line = "interface " + QByteArray(int(MAX_INTERFACE_PATH), 'p') + "\n";
    QByteArray text;
    ScenarioResult result;
    int lines = 0;
    // Adds one path of the greatest length at a time until the parser refuses. Each path is one
    // line, so the refused line is also the number of lines so far.
    do {
        text += line;
        ++lines;
        result = parseScenario(text.toStdString());
    } while (result.scenario);
    QCOMPARE(result.line, lines);
    QVERIFY2(result.error.rfind("interface list larger than one frame", 0) == 0, result.error.c_str());
    // The frame limit has to be reached before the limit on the count, or this test would meet the
    // other error.
    QVERIFY(std::size_t(lines) <= MAX_INTERFACES);

    // Without the refused line the text holds the longest list of such paths the parser accepts.
    // It must survive encoding and decoding unchanged as a single frame.
    text.chop(line.size());
    const vsp::Reply list = vsp::Reply::interfaces(accepted(text.constData()).interfaces);
    const std::vector<std::uint8_t> frame = vsp::encodeReply(list);
    const auto decoded = vsp::decodeReply(frame.data(), frame.size());
    QCOMPARE(decoded.status, vsp::DecodeStatus::Complete);
    QVERIFY(decoded.value == list);
}

void ScenarioTest::tooManyInterfacesIsRefusedAtTheFirstOneTooMany()
{
    QByteArray text;
    // The bound is inclusive, which makes one line more than MAX_INTERFACES. The short paths keep
    // the list from hitting the frame limit first.
    for (std::size_t i = 0; i <= MAX_INTERFACES; ++i)
        text += "interface p" + QByteArray::number(int(i)) + "\n";
    const ScenarioResult result = parseScenario(text.toStdString());
    QCOMPARE(result.line, int(MAX_INTERFACES) + 1);
}

QTEST_APPLESS_MAIN(ScenarioTest)
#include "tst_scenario.moc"
