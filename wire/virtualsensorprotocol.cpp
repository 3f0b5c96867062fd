#include "wire/virtualsensorprotocol.h"

#include <cstdlib>
#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace vsp {

namespace {

class Writer
{
public:
    explicit Writer(MessageType type)
    {
        // Room for every fixed-size message at once: one allocation per frame, not one per doubling.
        m_bytes.reserve(32);
        std::uint8_t start[FRAME_HEADER_SIZE + 1] = {}; // the length, filled in by finish()
        start[FRAME_HEADER_SIZE] = std::uint8_t(type);
        m_bytes.assign(start, start + sizeof start);
    }

    void u8(std::uint8_t value) { m_bytes.push_back(value); }
    void u16(std::uint16_t value) { little<2>(value); }
    void u32(std::uint32_t value) { little<4>(value); }
    void u64(std::uint64_t value) { little<8>(value); }
    void text(const std::string &value)
    {
        // Longer texts are cut rather than sent with a length that lies.
        const std::size_t length = value.size() < MAX_TEXT_SIZE ? value.size() : MAX_TEXT_SIZE;
        u16(std::uint16_t(length));
        m_bytes.insert(m_bytes.end(), value.begin(), value.begin() + std::ptrdiff_t(length));
    }

    std::vector<std::uint8_t> finish()
    {
        const std::uint32_t payload = std::uint32_t(m_bytes.size() - FRAME_HEADER_SIZE);
        for (int i = 0; i < 4; ++i)
            m_bytes[std::size_t(i)] = std::uint8_t(payload >> (8 * i));
        return std::move(m_bytes);
    }

private:
    // A field goes in with one insert: a frame is encoded for every request and every reply.
    template <std::size_t Width>
    void little(std::uint64_t value)
    {
        std::uint8_t bytes[Width];
        for (std::size_t i = 0; i < Width; ++i)
            bytes[i] = std::uint8_t(value >> (8 * i));
        m_bytes.insert(m_bytes.end(), bytes, bytes + Width);
    }

    std::vector<std::uint8_t> m_bytes;
};

// Reads one payload; any read past its end marks it bad and yields zeros.
class Reader
{
public:
    Reader(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}

    bool bad() const { return m_bad; }
    bool atEnd() const { return m_at == m_size; }

    std::uint8_t u8() { return std::uint8_t(little(1)); }
    std::uint16_t u16() { return std::uint16_t(little(2)); }
    std::uint32_t u32() { return std::uint32_t(little(4)); }
    std::uint64_t u64() { return little(8); }
    std::string text()
    {
        const std::size_t length = u16();
        if (m_bad || m_size - m_at < length) {
            m_bad = true;
            return {};
        }
        std::string value(reinterpret_cast<const char *>(m_data + m_at), length);
        m_at += length;
        return value;
    }

private:
    std::uint64_t little(std::size_t width)
    {
        if (m_bad || m_size - m_at < width) {
            m_bad = true;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value |= std::uint64_t(m_data[m_at + i]) << (8 * i);
        m_at += width;
        return value;
    }

    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
    bool m_bad = false;
};

bool isRequestType(std::uint8_t type)
{
    return type >= std::uint8_t(MessageType::OpenManager) && type <= std::uint8_t(MessageType::Clock);
}

// Splits off one frame and hands its payload to parse(reader, result), which fills result.value
// or sets result.error.
template <typename T, typename Parse>
Decoded<T> decodeFrame(const std::uint8_t *data, std::size_t size, Parse parse)
{
    Decoded<T> result;
    if (size < FRAME_HEADER_SIZE)
        return result;
    const std::uint32_t length = std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8
        | std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 24;
    if (length == 0 || length > MAX_PAYLOAD_SIZE) {
        result.status = DecodeStatus::Malformed;
        result.error = length == 0 ? "empty frame" : "frame too large";
        return result;
    }
    if (size - FRAME_HEADER_SIZE < length)
        return result;

    Reader reader(data + FRAME_HEADER_SIZE, length);
    parse(reader, result);
    if (result.error.empty() && reader.bad())
        result.error = "truncated message";
    if (result.error.empty() && !reader.atEnd())
        result.error = "trailing bytes in message";
    if (!result.error.empty()) {
        result.status = DecodeStatus::Malformed;
        result.value = T{};
        return result;
    }
    result.status = DecodeStatus::Complete;
    result.consumed = FRAME_HEADER_SIZE + length;
    return result;
}

void appendUtf8(std::string &out, char32_t code)
{
    if (code < 0x80) {
        out.push_back(char(code));
    } else if (code < 0x800) {
        out.push_back(char(0xC0 | (code >> 6)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(char(0xE0 | (code >> 12)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (code >> 18)));
        out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    }
}

constexpr char32_t replacementCharacter = 0xFFFD;

// A message with one field set.
template <typename Message, typename Field>
Message with(Message message, Field Message::*field, Field value)
{
    message.*field = std::move(value);
    return message;
}

Request requestOf(MessageType type)
{
    return with(Request(), &Request::type, type);
}

} // namespace

Request Request::openManager()
{
    return requestOf(MessageType::OpenManager);
}

Request Request::openService(std::string name)
{
    return with(requestOf(MessageType::OpenService), &Request::text, std::move(name));
}

Request Request::queryService()
{
    return requestOf(MessageType::QueryService);
}

Request Request::stopService()
{
    return requestOf(MessageType::StopService);
}

Request Request::listInterfaces()
{
    return requestOf(MessageType::ListInterfaces);
}

Request Request::openDevice(std::string path)
{
    return with(requestOf(MessageType::OpenDevice), &Request::text, std::move(path));
}

Request Request::control(std::uint32_t handle, std::uint32_t code, std::int32_t word)
{
    Request request = with(requestOf(MessageType::Control), &Request::handle, handle);
    request.code = code;
    request.word = word;
    return request;
}

Request Request::closeDevice(std::uint32_t handle)
{
    return with(requestOf(MessageType::CloseDevice), &Request::handle, handle);
}

Request Request::sleep(std::uint32_t ms)
{
    return with(requestOf(MessageType::Sleep), &Request::ms, ms);
}

Request Request::clock()
{
    return requestOf(MessageType::Clock);
}

bool Request::operator==(const Request &other) const
{
    return type == other.type && text == other.text && handle == other.handle && code == other.code
        && word == other.word && ms == other.ms;
}

Reply Reply::to(MessageType type)
{
    return with(Reply(), &Reply::type, type);
}

Reply Reply::refused(MessageType type, std::uint32_t error)
{
    return with(to(type), &Reply::error, error);
}

Reply Reply::serviceState(MessageType type, std::uint32_t state)
{
    return with(to(type), &Reply::state, state);
}

Reply Reply::interfaces(std::vector<std::string> paths)
{
    return with(to(MessageType::ListInterfaces), &Reply::paths, std::move(paths));
}

Reply Reply::deviceOpened(std::uint32_t handle)
{
    return with(to(MessageType::OpenDevice), &Reply::handle, handle);
}

Reply Reply::driverWord(std::int32_t word)
{
    return with(to(MessageType::Control), &Reply::word, word);
}

Reply Reply::clock(std::int64_t ms)
{
    return with(to(MessageType::Clock), &Reply::ms, ms);
}

Reply Reply::badRequest(std::string why)
{
    return with(refused(MessageType::Error, ERR_BAD_REQUEST), &Reply::text, std::move(why));
}

bool Reply::operator==(const Reply &other) const
{
    return type == other.type && error == other.error && state == other.state && handle == other.handle
        && word == other.word && ms == other.ms && paths == other.paths && text == other.text;
}

std::vector<std::uint8_t> encodeGreeting(const Greeting &greeting)
{
    Writer writer(MessageType::Greeting);
    for (char c : GREETING_MAGIC)
        writer.u8(std::uint8_t(c));
    writer.u16(greeting.version);
    writer.u32(greeting.flags);
    return writer.finish();
}

std::vector<std::uint8_t> encodeRequest(const Request &request)
{
    Writer writer(request.type);
    switch (request.type) {
    case MessageType::OpenService:
    case MessageType::OpenDevice:
        writer.text(request.text);
        break;
    case MessageType::Control:
        writer.u32(request.handle);
        writer.u32(request.code);
        writer.u32(std::uint32_t(request.word));
        break;
    case MessageType::CloseDevice:
        writer.u32(request.handle);
        break;
    case MessageType::Sleep:
        writer.u32(request.ms);
        break;
    default:
        break;
    }
    return writer.finish();
}

std::vector<std::uint8_t> encodeReply(const Reply &reply)
{
    if (reply.type == MessageType::Error) {
        Writer writer(MessageType::Error);
        writer.u32(reply.error);
        writer.text(reply.text);
        return writer.finish();
    }
    Writer writer(MessageType(std::uint8_t(reply.type) | std::uint8_t(MessageType::ReplyBit)));
    writer.u32(reply.error);
    if (reply.error != ERR_NONE)
        return writer.finish();
    switch (reply.type) {
    case MessageType::QueryService:
    case MessageType::StopService:
        writer.u32(reply.state);
        break;
    case MessageType::ListInterfaces:
        writer.u16(std::uint16_t(reply.paths.size()));
        for (const std::string &path : reply.paths)
            writer.text(path);
        break;
    case MessageType::OpenDevice:
        writer.u32(reply.handle);
        break;
    case MessageType::Control:
        writer.u32(std::uint32_t(reply.word));
        break;
    case MessageType::Clock:
        writer.u64(std::uint64_t(reply.ms));
        break;
    default:
        break;
    }
    return writer.finish();
}

Decoded<Greeting> decodeGreeting(const std::uint8_t *data, std::size_t size)
{
    return decodeFrame<Greeting>(data, size, [](Reader &in, Decoded<Greeting> &out) {
        if (in.u8() != std::uint8_t(MessageType::Greeting)) {
            out.error = "not a greeting";
            return;
        }
        for (char c : GREETING_MAGIC) {
            if (in.u8() != std::uint8_t(c) && !in.bad()) {
                out.error = "not a virtual sensor";
                return;
            }
        }
        out.value.version = in.u16();
        out.value.flags = in.u32();
    });
}

Decoded<Request> decodeRequest(const std::uint8_t *data, std::size_t size)
{
    return decodeFrame<Request>(data, size, [](Reader &in, Decoded<Request> &out) {
        const std::uint8_t type = in.u8();
        if (!isRequestType(type)) {
            out.error = "unknown request type";
            return;
        }
        Request &request = out.value;
        request.type = MessageType(type);
        switch (request.type) {
        case MessageType::OpenService:
        case MessageType::OpenDevice:
            request.text = in.text();
            break;
        case MessageType::Control:
            request.handle = in.u32();
            request.code = in.u32();
            request.word = std::int32_t(in.u32());
            break;
        case MessageType::CloseDevice:
            request.handle = in.u32();
            break;
        case MessageType::Sleep:
            request.ms = in.u32();
            if (request.ms > MAX_SLEEP_MS)
                out.error = "sleep longer than 2^31-1 ms";
            break;
        default:
            break;
        }
    });
}

Decoded<Reply> decodeReply(const std::uint8_t *data, std::size_t size)
{
    return decodeFrame<Reply>(data, size, [](Reader &in, Decoded<Reply> &out) {
        const std::uint8_t type = in.u8();
        Reply &reply = out.value;
        if (type == std::uint8_t(MessageType::Error)) {
            reply.type = MessageType::Error;
            reply.error = in.u32();
            reply.text = in.text();
            return;
        }
        const std::uint8_t request = type & ~std::uint8_t(MessageType::ReplyBit);
        if (!(type & std::uint8_t(MessageType::ReplyBit)) || !isRequestType(request)) {
            out.error = "unknown reply type";
            return;
        }
        reply.type = MessageType(request);
        reply.error = in.u32();
        if (reply.error != ERR_NONE)
            return;
        switch (reply.type) {
        case MessageType::QueryService:
        case MessageType::StopService:
            reply.state = in.u32();
            break;
        case MessageType::ListInterfaces: {
            const std::uint16_t count = in.u16();
            for (std::uint16_t i = 0; i < count && !in.bad(); ++i)
                reply.paths.push_back(in.text());
            break;
        }
        case MessageType::OpenDevice:
            reply.handle = in.u32();
            break;
        case MessageType::Control:
            reply.word = std::int32_t(in.u32());
            break;
        case MessageType::Clock:
            reply.ms = std::int64_t(in.u64());
            break;
        default:
            break;
        }
    });
}

std::string defaultSocketPath(const char *socketEnv, const char *runtimeDir, unsigned long uid)
{
    if (socketEnv && *socketEnv)
        return socketEnv;
    if (runtimeDir && *runtimeDir)
        return std::string(runtimeDir) + "/virtual-sensor/socket";
    return "/tmp/virtual-sensor-" + std::to_string(uid) + "/socket";
}

std::string toUtf8(const std::u16string &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00
            && text[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUtf8(out, replacementCharacter);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string fromUtf8(const std::string &text)
{
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t code = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07, least = 0x10000;
        } else {
            out.push_back(char16_t(replacementCharacter));
            ++i;
            continue;
        }
        std::size_t taken = 1;
        bool valid = true;
        for (; taken <= extra; ++taken) {
            if (i + taken >= text.size() || (static_cast<unsigned char>(text[i + taken]) & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            code = (code << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
        }
        i += taken;
        if (!valid || code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            out.push_back(char16_t(replacementCharacter));
        } else if (code >= 0x10000) {
            out.push_back(char16_t(0xD800 + ((code - 0x10000) >> 10)));
            out.push_back(char16_t(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            out.push_back(char16_t(code));
        }
    }
    return out;
}

// The virtual sensor and its backend run where there are user ids; the Windows build takes only
// the frames, the conversions and the sensor's default path.
#ifndef _WIN32
std::string defaultSocketPath()
{
    return defaultSocketPath(std::getenv(SOCKET_ENV_VAR), std::getenv("XDG_RUNTIME_DIR"), getuid());
}
#endif

} // namespace vsp
