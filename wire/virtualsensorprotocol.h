#pragma once

// The wire protocol between the Linux backend and the virtual sensor. Every message is one frame:
// a 4-byte little-endian payload length, then the payload, whose first byte is the message type.
// The virtual sensor speaks first with a greeting; after it, each request gets exactly one reply,
// in order. The decoders are pure functions over a byte buffer, so they can be fed anything.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vsp {

constexpr std::uint16_t PROTOCOL_VERSION = 1;
constexpr char GREETING_MAGIC[4] = {'V', 'S', 'N', 'S'};
constexpr std::size_t FRAME_HEADER_SIZE = 4;
constexpr std::uint32_t MAX_PAYLOAD_SIZE = 256 * 1024;
constexpr std::size_t MAX_TEXT_SIZE = 0xFFFF;
// The longest sleep a request may ask for: what a timer can wait.
constexpr std::uint32_t MAX_SLEEP_MS = 0x7FFFFFFF;

// Greeting flags.
constexpr std::uint32_t FLAG_VIRTUAL_CLOCK = 1u << 0;

enum class MessageType : std::uint8_t {
    Greeting = 0x47,
    OpenManager = 0x01,
    OpenService = 0x02,  // text: service name
    QueryService = 0x03,
    StopService = 0x04,
    ListInterfaces = 0x05,
    OpenDevice = 0x06,   // text: interface path
    Control = 0x07,      // handle, control code, command word
    CloseDevice = 0x08,  // handle
    Sleep = 0x09,        // milliseconds
    Clock = 0x0A,
    // A reply carries its request's type with this bit set.
    ReplyBit = 0x80,
    // Answer to a request that could not be decoded; the connection is closed after it.
    Error = 0xFF,
};

// Error codes carried in replies, as the Windows calls report them.
constexpr std::uint32_t ERR_NONE = 0;
constexpr std::uint32_t ERR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERR_GEN_FAILURE = 31;         // the device does not work (unplugged)
constexpr std::uint32_t ERR_INVALID_DATA = 13;        // the driver returned less than a whole word
constexpr std::uint32_t ERR_INVALID_FUNCTION = 1;     // the driver does not know the command
constexpr std::uint32_t ERR_FILE_NOT_FOUND = 2;       // no such interface present
constexpr std::uint32_t ERR_TOO_MANY_OPEN_FILES = 4;  // the connection holds all the handles it may
constexpr std::uint32_t ERR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr std::uint32_t ERR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr std::uint32_t ERR_SERVICE_NOT_ACTIVE = 1062;
constexpr std::uint32_t ERR_BAD_REQUEST = 0xFFFF0001;

struct Greeting
{
    std::uint16_t version = PROTOCOL_VERSION;
    std::uint32_t flags = 0;
};

struct Request
{
    MessageType type = MessageType::OpenManager;
    std::string text;           // OpenService, OpenDevice
    std::uint32_t handle = 0;   // Control, CloseDevice
    std::uint32_t code = 0;     // Control
    std::int32_t word = 0;      // Control
    std::uint32_t ms = 0;       // Sleep

    // One per type, with the fields that type carries.
    static Request openManager();
    static Request openService(std::string name);
    static Request queryService();
    static Request stopService();
    static Request listInterfaces();
    static Request openDevice(std::string path);
    static Request control(std::uint32_t handle, std::uint32_t code, std::int32_t word);
    static Request closeDevice(std::uint32_t handle);
    static Request sleep(std::uint32_t ms);
    static Request clock();

    bool operator==(const Request &other) const;
    bool operator!=(const Request &other) const { return !(*this == other); }
};

struct Reply
{
    MessageType type = MessageType::OpenManager; // the request's type, or Error
    std::uint32_t error = ERR_NONE;              // 0: the call succeeded; the fields below are valid
    std::uint32_t state = 0;                     // QueryService, StopService: the service state
    std::uint32_t handle = 0;                    // OpenDevice
    std::int32_t word = 0;                       // Control: the driver's reply word
    std::int64_t ms = 0;                         // Clock
    std::vector<std::string> paths;              // ListInterfaces, in enumeration order
    std::string text;                            // Error: why the request was refused

    // A success with no body (OpenManager, OpenService, CloseDevice, Sleep), or the start of one
    // whose body is filled in afterwards.
    static Reply to(MessageType type);
    static Reply refused(MessageType type, std::uint32_t error);
    static Reply serviceState(MessageType type, std::uint32_t state); // QueryService, StopService
    static Reply interfaces(std::vector<std::string> paths);
    static Reply deviceOpened(std::uint32_t handle);
    static Reply driverWord(std::int32_t word);
    static Reply clock(std::int64_t ms);
    // The answer to a request that could not be decoded.
    static Reply badRequest(std::string why);

    bool operator==(const Reply &other) const;
    bool operator!=(const Reply &other) const { return !(*this == other); }
};

enum class DecodeStatus { Complete, Incomplete, Malformed };

template <typename T>
struct Decoded
{
    DecodeStatus status = DecodeStatus::Incomplete;
    T value{};
    std::size_t consumed = 0; // bytes of the buffer taken by the frame when Complete
    std::string error;        // why, when Malformed
};

std::vector<std::uint8_t> encodeGreeting(const Greeting &greeting);
std::vector<std::uint8_t> encodeRequest(const Request &request);
std::vector<std::uint8_t> encodeReply(const Reply &reply);

// Each looks at the start of a receive buffer: Incomplete asks for more bytes, Malformed means
// the stream cannot be trusted any more and the connection should be dropped.
Decoded<Greeting> decodeGreeting(const std::uint8_t *data, std::size_t size);
Decoded<Request> decodeRequest(const std::uint8_t *data, std::size_t size);
Decoded<Reply> decodeReply(const std::uint8_t *data, std::size_t size);

// The sensor's interface as the virtual sensor lists it unless a scenario says otherwise: the
// sensor maker's vendor id on USB, in the biometric-reader class.
constexpr char DEFAULT_SENSOR_PATH[] =
    "\\\\?\\usb#vid_5e1d&pid_0001#5&1a2b3c4d&0&2#{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}";

// Where the virtual sensor listens when no path is given: $VIRTUAL_SENSOR_SOCKET, else
// $XDG_RUNTIME_DIR/virtual-sensor/socket, else a per-user folder under /tmp.
constexpr char SOCKET_ENV_VAR[] = "VIRTUAL_SENSOR_SOCKET";
std::string defaultSocketPath(const char *socketEnv, const char *runtimeDir, unsigned long uid);
std::string defaultSocketPath(); // from the process environment

// Paths travel as UTF-8; the platform seam speaks UTF-16. Bad sequences become U+FFFD.
std::string toUtf8(const std::u16string &text);
std::u16string fromUtf8(const std::string &text);

} // namespace vsp
