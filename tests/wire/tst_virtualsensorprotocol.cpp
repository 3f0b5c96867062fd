#include "wire/virtualsensorprotocol.h"

#include <QtTest>

using Bytes = std::vector<std::uint8_t>;
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(vsp::DecodeStatus)
Q_DECLARE_METATYPE(vsp::Request)
Q_DECLARE_METATYPE(vsp::Reply)

namespace {

Bytes frame(const Bytes &payload)
{
    const auto n = std::uint32_t(payload.size());
    Bytes out = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes cut(Bytes bytes, std::size_t size)
{
    bytes.resize(size);
    return bytes;
}

} // namespace

class VirtualSensorProtocolTest : public QObject
{
    Q_OBJECT

private slots:
    void requestRoundTrip_data();
    void requestRoundTrip();
    void replyRoundTrip_data();
    void replyRoundTrip();
    void badInput_data();
    void badInput();
    void framesInOneBufferAreTakenOneByOne();
    void greeting_data();
    void greeting();
    void utf8_data();
    void utf8();
    void loneSurrogateIsNotSentAsIs();
    void socketPath_data();
    void socketPath();
};

void VirtualSensorProtocolTest::requestRoundTrip_data()
{
    QTest::addColumn<vsp::Request>("request");
    QTest::newRow("control, negative word") << vsp::Request::control(0xA1B2C3D4, 0x00442000, -2);
    QTest::newRow("open, non-ASCII path") << vsp::Request::openDevice("\\\\?\\usb#vid_5e1d&pid_0001#\xC3\xA9");
    QTest::newRow("sleep, the longest a timer can wait") << vsp::Request::sleep(0x7FFFFFFF);
    QTest::newRow("close") << vsp::Request::closeDevice(7);
    QTest::newRow("query") << vsp::Request::queryService();
}

void VirtualSensorProtocolTest::requestRoundTrip()
{
    QFETCH(vsp::Request, request);
    const Bytes bytes = vsp::encodeRequest(request);
    const auto decoded = vsp::decodeRequest(bytes.data(), bytes.size());
    QCOMPARE(decoded.status, vsp::DecodeStatus::Complete);
    QCOMPARE(decoded.consumed, bytes.size());
    QVERIFY(decoded.value == request);
}

void VirtualSensorProtocolTest::replyRoundTrip_data()
{
    QTest::addColumn<vsp::Reply>("reply");
    QTest::newRow("interfaces, one empty") << vsp::Reply::interfaces({"decoy", "", "\\\\?\\usb#vid_5e1d"});
    QTest::newRow("control, smallest word") << vsp::Reply::driverWord(std::numeric_limits<std::int32_t>::min());
    QTest::newRow("clock beyond 32 bits") << vsp::Reply::clock(std::int64_t(1) << 40);
    QTest::newRow("failed call carries no body") << vsp::Reply::refused(vsp::MessageType::Control, vsp::ERR_GEN_FAILURE);
    QTest::newRow("service state") << vsp::Reply::serviceState(vsp::MessageType::StopService, 3);
    QTest::newRow("device handle") << vsp::Reply::deviceOpened(0xFFFFFFFE);
    QTest::newRow("refusal") << vsp::Reply::badRequest("unknown request type");
}

void VirtualSensorProtocolTest::replyRoundTrip()
{
    QFETCH(vsp::Reply, reply);
    const Bytes bytes = vsp::encodeReply(reply);
    const auto decoded = vsp::decodeReply(bytes.data(), bytes.size());
    QCOMPARE(decoded.status, vsp::DecodeStatus::Complete);
    QCOMPARE(decoded.consumed, bytes.size());
    QVERIFY(decoded.value == reply);
}

// Bad bytes from either side: the decoder waits for more, or gives up on the stream.
void VirtualSensorProtocolTest::badInput_data()
{
    QTest::addColumn<bool>("asRequest");
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<vsp::DecodeStatus>("status");

    const Bytes control = vsp::encodeRequest(vsp::Request::control(0, 0, 0));
    const Bytes listBytes = vsp::encodeReply(vsp::Reply::interfaces({"a", "b"}));
    using S = vsp::DecodeStatus;

    QTest::newRow("nothing yet") << true << Bytes{} << S::Incomplete;
    QTest::newRow("half a header") << true << Bytes{13, 0} << S::Incomplete;
    QTest::newRow("frame cut short") << true << cut(control, control.size() - 1) << S::Incomplete;
    QTest::newRow("empty frame") << true << Bytes{0, 0, 0, 0} << S::Malformed;
    QTest::newRow("oversized, refused from its header") << true << Bytes{0x01, 0x00, 0x04, 0x00} << S::Malformed;
    QTest::newRow("length of 4 GiB") << false << Bytes{0xFF, 0xFF, 0xFF, 0xFF} << S::Malformed;
    QTest::newRow("unknown request type") << true << frame({0x42}) << S::Malformed;
    QTest::newRow("a reply sent as request") << true << frame({0x81, 0, 0, 0, 0}) << S::Malformed;
    QTest::newRow("request sent as reply") << false << frame({0x01}) << S::Malformed;
    QTest::newRow("control missing its word") << true << frame({0x07, 1, 0, 0, 0, 0, 0x20, 0x44, 0}) << S::Malformed;
    QTest::newRow("trailing byte") << true << frame({0x03, 0}) << S::Malformed;
    QTest::newRow("sleep of 2^31 ms") << true << frame({0x09, 0, 0, 0, 0x80}) << S::Malformed;
    QTest::newRow("sleep of 2^32-1 ms") << true << frame({0x09, 0xFF, 0xFF, 0xFF, 0xFF}) << S::Malformed;
    QTest::newRow("text longer than its frame") << true << frame({0x06, 10, 0, 'a', 'b'}) << S::Malformed;
    QTest::newRow("more paths than sent") << false << frame({0x85, 0, 0, 0, 0, 3, 0, 1, 0, 'a'}) << S::Malformed;
    QTest::newRow("reply without error word") << false << frame({0x87}) << S::Malformed;
    QTest::newRow("list cut in a path") << false << cut(listBytes, listBytes.size() - 1) << S::Incomplete;
}

void VirtualSensorProtocolTest::badInput()
{
    QFETCH(bool, asRequest);
    QFETCH(Bytes, bytes);
    QFETCH(vsp::DecodeStatus, status);
    const auto request = vsp::decodeRequest(bytes.data(), bytes.size());
    const auto reply = vsp::decodeReply(bytes.data(), bytes.size());
    QCOMPARE(asRequest ? request.status : reply.status, status);
    QCOMPARE(asRequest ? request.consumed : reply.consumed, std::size_t(0));
    if (status == vsp::DecodeStatus::Malformed)
        QVERIFY(!(asRequest ? request.error : reply.error).empty());
}

void VirtualSensorProtocolTest::framesInOneBufferAreTakenOneByOne()
{
    Bytes stream = vsp::encodeRequest(vsp::Request::sleep(500));
    const std::size_t first = stream.size();
    const Bytes second = vsp::encodeRequest(vsp::Request::clock());
    stream.insert(stream.end(), second.begin(), second.end());

    const auto one = vsp::decodeRequest(stream.data(), stream.size());
    QCOMPARE(one.consumed, first);
    QCOMPARE(one.value.ms, 500u);
    const auto two = vsp::decodeRequest(stream.data() + first, stream.size() - first);
    QCOMPARE(two.value.type, vsp::MessageType::Clock);
}

void VirtualSensorProtocolTest::greeting_data()
{
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<vsp::DecodeStatus>("status");
    vsp::Greeting virtualClock;
    virtualClock.flags = vsp::FLAG_VIRTUAL_CLOCK;
    const Bytes good = vsp::encodeGreeting(virtualClock);
    Bytes otherMagic = good;
    otherMagic[5] = 'X';
    QTest::newRow("ours") << good << vsp::DecodeStatus::Complete;
    QTest::newRow("someone else's socket") << otherMagic << vsp::DecodeStatus::Malformed;
    QTest::newRow("a reply first") << vsp::encodeReply(vsp::Reply::clock(0)) << vsp::DecodeStatus::Malformed;
    QTest::newRow("cut") << cut(good, good.size() - 1) << vsp::DecodeStatus::Incomplete;
}

void VirtualSensorProtocolTest::greeting()
{
    QFETCH(Bytes, bytes);
    QFETCH(vsp::DecodeStatus, status);
    const auto decoded = vsp::decodeGreeting(bytes.data(), bytes.size());
    QCOMPARE(decoded.status, status);
    if (status == vsp::DecodeStatus::Complete) {
        QCOMPARE(decoded.value.version, vsp::PROTOCOL_VERSION);
        QCOMPARE(decoded.value.flags, vsp::FLAG_VIRTUAL_CLOCK);
    }
}

void VirtualSensorProtocolTest::utf8_data()
{
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QString>("utf16");
    QTest::newRow("ascii") << QByteArray("vid_5e1d") << QStringLiteral("vid_5e1d");
    QTest::newRow("two and three bytes") << QByteArray("\xC3\xA9\xE2\x82\xAC") << QString::fromUtf8("\xC3\xA9\xE2\x82\xAC");
    QTest::newRow("beyond the BMP, a surrogate pair") << QByteArray("\xF0\x9F\x98\x80") << QString::fromUtf8("\xF0\x9F\x98\x80");
    QTest::newRow("stray continuation byte") << QByteArray("a\x80z") << QString::fromUtf8("a\xEF\xBF\xBDz");
    QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << QString::fromUtf8("\xEF\xBF\xBD");
    QTest::newRow("cut sequence keeps the next char") << QByteArray("\xE2\x82z") << QString::fromUtf8("\xEF\xBF\xBDz");
    QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << QString::fromUtf8("\xEF\xBF\xBD");
}

void VirtualSensorProtocolTest::utf8()
{
    QFETCH(QByteArray, utf8);
    QFETCH(QString, utf16);
    const std::u16string converted = vsp::fromUtf8(utf8.toStdString());
    QCOMPARE(QString::fromUtf16(converted.data(), int(converted.size())), utf16);
    if (!utf16.contains(QChar(0xFFFD)))
        QCOMPARE(QByteArray::fromStdString(vsp::toUtf8(converted)), utf8);
}

void VirtualSensorProtocolTest::loneSurrogateIsNotSentAsIs()
{
    QCOMPARE(vsp::toUtf8(std::u16string{u'a', char16_t(0xD800), u'b'}), std::string("a\xEF\xBF\xBD" "b"));
}

void VirtualSensorProtocolTest::socketPath_data()
{
    QTest::addColumn<QByteArray>("env");
    QTest::addColumn<QByteArray>("runtimeDir");
    QTest::addColumn<QString>("path");
    QTest::newRow("variable wins") << QByteArray("/x/s") << QByteArray("/run/user/7") << "/x/s";
    QTest::newRow("runtime folder") << QByteArray() << QByteArray("/run/user/7") << "/run/user/7/virtual-sensor/socket";
    QTest::newRow("empty values fall through") << QByteArray("") << QByteArray("") << "/tmp/virtual-sensor-7/socket";
}

void VirtualSensorProtocolTest::socketPath()
{
    QFETCH(QByteArray, env);
    QFETCH(QByteArray, runtimeDir);
    QFETCH(QString, path);
    const std::string got = vsp::defaultSocketPath(env.isNull() ? nullptr : env.constData(),
                                                   runtimeDir.constData(), 7);
    QCOMPARE(QString::fromStdString(got), path);
}

QTEST_APPLESS_MAIN(VirtualSensorProtocolTest)
#include "tst_virtualsensorprotocol.moc"
