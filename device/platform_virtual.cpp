#include "device/platform_virtual.h"

#include "device/devicelog.h"
#include "posix/posixio.h"
#include "wire/virtualsensorprotocol.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t errorNoMoreItems = 259;
constexpr std::uint32_t errorInvalidParameter = 87;
constexpr std::uint32_t errorInvalidUserBuffer = 1784;

static_assert(vsp::ERR_SERVICE_NOT_ACTIVE == PLATFORM_ERROR_SERVICE_NOT_ACTIVE,
              "the virtual sensor refuses a stop with the service manager's own error");

// The platform seam on machines without the sensor's driver: every call is answered by the
// virtual sensor over its local socket. One connection at a time, opened by the first call that
// needs it and renewed at the start of each run; handles are ours and live on that connection,
// so a connection that breaks takes them all with it.
class VirtualSensorPlatform final : public Platform
{
public:
    explicit VirtualSensorPlatform(std::int64_t replyBoundMs) : m_replyBoundMs(replyBoundMs) {}
    ~VirtualSensorPlatform() override { disconnect(); }

    PlatformHandle openInterfaceSet(const InterfaceClassGuid &interfaceClass) override
    {
        const auto reply = call(vsp::Request::listInterfaces());
        if (!reply)
            return INVALID_PLATFORM_HANDLE;
        Entry set = entry(Kind::InterfaceSet);
        // The virtual sensor only has biometric readers; any other class is present but empty.
        if (std::memcmp(&interfaceClass, &GUID_DEVINTERFACE_BIOMETRIC_READER, sizeof interfaceClass) == 0)
            for (const std::string &path : reply->paths)
                set.paths.push_back(vsp::fromUtf8(path));
        return add(std::move(set));
    }

    bool enumerateInterface(PlatformHandle set, const InterfaceClassGuid &, std::uint32_t index,
                            InterfaceRecord &record) override
    {
        const Entry *entry = find(set, Kind::InterfaceSet, false);
        if (!entry)
            return false;
        if (index >= entry->paths.size())
            return fail(errorNoMoreItems);
        std::memcpy(record.opaque, &index, sizeof index);
        return true;
    }

    bool queryInterfaceDetailSize(PlatformHandle set, const InterfaceRecord &record,
                                  std::uint32_t &requiredSize) override
    {
        const std::u16string *path = pathOf(set, record);
        if (!path)
            return false;
        requiredSize = detailRecordSizeFor(*path);
        return fail(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
    }

    bool readInterfaceDetail(PlatformHandle set, const InterfaceRecord &record, void *detail,
                             std::uint32_t detailSize, std::uint32_t &requiredSize) override
    {
        const std::u16string *path = pathOf(set, record);
        if (!path)
            return false;
        std::uint32_t sizeField = 0;
        if (detailSize < sizeof sizeField)
            return fail(errorInvalidUserBuffer);
        std::memcpy(&sizeField, detail, sizeof sizeField);
        if (sizeField != DETAIL_RECORD_FIXED_SIZE)
            return fail(errorInvalidUserBuffer);
        requiredSize = detailRecordSizeFor(*path);
        if (requiredSize > detailSize)
            return fail(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(static_cast<unsigned char *>(detail) + DETAIL_RECORD_PATH_OFFSET, path->c_str(),
                    sizeof(char16_t) * (path->size() + 1));
        return true;
    }

    void destroyInterfaceSet(PlatformHandle set) override { m_handles.erase(set); }

    PlatformHandle openDevicePath(const std::u16string &path) override
    {
        const auto reply = call(vsp::Request::openDevice(vsp::toUtf8(path)));
        if (!reply)
            return INVALID_PLATFORM_HANDLE;
        Entry device = entry(Kind::Device);
        device.remote = reply->handle;
        return add(std::move(device));
    }

    bool deviceControl(PlatformHandle device, std::uint32_t controlCode, std::int32_t input,
                       std::int32_t &output) override
    {
        const Entry *entry = find(device, Kind::Device, true);
        if (!entry)
            return false;
        const auto reply = call(vsp::Request::control(entry->remote, controlCode, input));
        if (!reply)
            return false;
        output = reply->word;
        return true;
    }

    void closeHandle(PlatformHandle handle) override
    {
        const Entry *entry = find(handle, Kind::Device, true);
        if (entry)
            call(vsp::Request::closeDevice(entry->remote));
        m_handles.erase(handle);
    }

    std::uint32_t lastError() override { return m_lastError; }

    PlatformHandle openServiceManager() override
    {
        // A run starts here. With nothing held from an earlier run it gets a connection of its
        // own, so the virtual sensor sees each run from its start, and a restarted one is found.
        if (m_handles.empty())
            disconnect();
        if (!call(vsp::Request::openManager()))
            return NO_HANDLE;
        return add(entry(Kind::Manager));
    }

    PlatformHandle openService(PlatformHandle manager, const std::u16string &name) override
    {
        if (!find(manager, Kind::Manager, true))
            return NO_HANDLE;
        if (!call(vsp::Request::openService(vsp::toUtf8(name))))
            return NO_HANDLE;
        return add(entry(Kind::Service));
    }

    bool queryServiceStatus(PlatformHandle service, ServiceStatus &status) override
    {
        return serviceCall(service, vsp::Request::queryService(), status);
    }

    bool controlServiceStop(PlatformHandle service, ServiceStatus &status) override
    {
        return serviceCall(service, vsp::Request::stopService(), status);
    }

    void closeServiceHandle(PlatformHandle handle) override { m_handles.erase(handle); }

    // Under a virtual clock the virtual sensor keeps the time; otherwise, or once the connection
    // is gone, the machine's own clock does. Time never opens a connection: that would overwrite
    // the last error of the call before it.
    void sleepMs(std::uint32_t milliseconds) override
    {
        if (m_virtualClock && m_fd >= 0) {
            if (exchange(vsp::Request::sleep(milliseconds)))
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

    std::int64_t monotonicMs() override
    {
        if (m_virtualClock && m_fd >= 0) {
            if (const auto reply = exchange(vsp::Request::clock()))
                return reply->ms;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()).count();
    }

private:
    enum class Kind { Manager, Service, InterfaceSet, Device };
    struct Entry
    {
        Kind kind = Kind::Manager;
        std::uint32_t generation = 0;
        std::uint32_t remote = 0;
        std::vector<std::u16string> paths;
    };

    Entry entry(Kind kind) const
    {
        Entry made;
        made.kind = kind;
        made.generation = m_generation;
        return made;
    }

    bool fail(std::uint32_t error)
    {
        m_lastError = error;
        return false;
    }

    PlatformHandle add(Entry entry)
    {
        const PlatformHandle handle = m_nextHandle++;
        m_handles.emplace(handle, std::move(entry));
        return handle;
    }

    // A handle from a connection that has broken since is dead, like one whose device is gone.
    const Entry *find(PlatformHandle handle, Kind kind, bool needsConnection)
    {
        const auto it = m_handles.find(handle);
        if (it == m_handles.end() || it->second.kind != kind
            || (needsConnection && (m_fd < 0 || it->second.generation != m_generation))) {
            fail(vsp::ERR_INVALID_HANDLE);
            return nullptr;
        }
        return &it->second;
    }

    const std::u16string *pathOf(PlatformHandle set, const InterfaceRecord &record)
    {
        const Entry *entry = find(set, Kind::InterfaceSet, false);
        if (!entry)
            return nullptr;
        std::uint32_t index;
        std::memcpy(&index, record.opaque, sizeof index);
        if (index >= entry->paths.size()) {
            fail(errorInvalidParameter);
            return nullptr;
        }
        return &entry->paths[index];
    }

    bool serviceCall(PlatformHandle service, const vsp::Request &request, ServiceStatus &status)
    {
        if (!find(service, Kind::Service, true))
            return false;
        const auto reply = call(request);
        if (!reply)
            return false;
        status.currentState = ServiceState(reply->state);
        return true;
    }

    // One request and its reply; connects first when needed. A refusal from the virtual sensor
    // and a broken connection both become the last error.
    std::optional<vsp::Reply> call(const vsp::Request &request)
    {
        if (m_fd < 0 && !connectToSensor())
            return std::nullopt;
        auto reply = exchange(request);
        if (reply && reply->error != vsp::ERR_NONE) {
            fail(reply->error);
            return std::nullopt;
        }
        return reply;
    }

    using Clock = posixio::Clock;

    Clock::time_point deadline(std::int64_t asked = 0) const
    {
        return Clock::now() + std::chrono::milliseconds(m_replyBoundMs + asked);
    }

    std::optional<vsp::Reply> exchange(const vsp::Request &request)
    {
        const Clock::time_point until = deadline(request.type == vsp::MessageType::Sleep ? request.ms : 0);
        if (!sendAll(vsp::encodeRequest(request), until))
            return std::nullopt;
        for (;;) {
            const auto decoded = vsp::decodeReply(m_inbox.data(), m_inbox.size());
            if (decoded.status == vsp::DecodeStatus::Complete) {
                m_inbox.erase(m_inbox.begin(), m_inbox.begin() + std::ptrdiff_t(decoded.consumed));
                if (decoded.value.type != request.type) {
                    breakConnection(EPROTO);
                    return std::nullopt;
                }
                return decoded.value;
            }
            if (decoded.status == vsp::DecodeStatus::Malformed) {
                breakConnection(EPROTO);
                return std::nullopt;
            }
            if (!receiveSome(until))
                return std::nullopt;
        }
    }

    bool connectToSensor()
    {
        sockaddr_un address;
        if (!posixio::localSocketAddress(vsp::defaultSocketPath(), address))
            return fail(ENAMETOOLONG);

        const Clock::time_point until = deadline();
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return fail(std::uint32_t(errno));
        // A stopped virtual sensor whose backlog is full would keep a connect waiting for ever.
        const timeval bound{time_t(m_replyBoundMs / 1000), suseconds_t(m_replyBoundMs % 1000 * 1000)};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        // Half the bound: a blocking receive started while at least that much is left cannot
        // outlast the deadline (see receiveSome).
        const std::int64_t halfUs = m_replyBoundMs * 500;
        const timeval half{time_t(halfUs / 1000000), suseconds_t(halfUs % 1000000)};
        m_receiveTimeout = halfUs > 0 && ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &half, sizeof half) == 0
            ? std::chrono::microseconds(halfUs)
            : std::chrono::microseconds::zero();
        if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
            && !(errno == EINTR && finishInterruptedConnect(until)))
            return errno == EAGAIN ? timedOut() : breakConnection(errno);

        // Only a virtual sensor of our own user (or root) may stand in for the driver.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
            return breakConnection(errno);
        if (peer.uid != ::getuid() && peer.uid != 0)
            return breakConnection(EACCES);

        m_inbox.clear();
        for (;;) {
            const auto greeting = vsp::decodeGreeting(m_inbox.data(), m_inbox.size());
            if (greeting.status == vsp::DecodeStatus::Malformed
                || (greeting.status == vsp::DecodeStatus::Complete
                    && greeting.value.version != vsp::PROTOCOL_VERSION))
                return breakConnection(EPROTO);
            if (greeting.status == vsp::DecodeStatus::Complete) {
                m_inbox.erase(m_inbox.begin(), m_inbox.begin() + std::ptrdiff_t(greeting.consumed));
                m_virtualClock = greeting.value.flags & vsp::FLAG_VIRTUAL_CLOCK;
                ++m_generation;
                return true;
            }
            if (!receiveSome(until))
                return false;
        }
    }

    // A connect cut short by a signal goes on in the background; wait for its outcome. A wait
    // that fails leaves the socket's own error to tell.
    bool finishInterruptedConnect(Clock::time_point until)
    {
        if (posixio::awaitEvents(m_fd, POLLOUT, until) == posixio::Wait::Deadline) {
            errno = EAGAIN;
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return false;
        errno = error;
        return error == 0;
    }

    bool sendAll(const std::vector<std::uint8_t> &bytes, Clock::time_point until)
    {
        if (posixio::sendAllBefore(m_fd, bytes.data(), bytes.size(), until))
            return true;
        return errno == ETIMEDOUT ? timedOut() : breakConnection(errno);
    }

    bool receiveSome(Clock::time_point until)
    {
        constexpr std::size_t most = 4096;
        for (;;) {
            // A reply costs one call, not a wait and a read, while the socket's own receive
            // timeout ends before the deadline; closer to it the wait is measured to the deadline.
            const bool blocking = m_receiveTimeout.count() > 0 && until - Clock::now() >= m_receiveTimeout;
            posixio::Wait waited = posixio::Wait::Ready;
            const posixio::Received got = blocking ? posixio::receive(m_fd, m_inbox, most, true)
                                                   : posixio::receiveBefore(m_fd, m_inbox, most, until, &waited);
            if (waited == posixio::Wait::Deadline)
                return timedOut();
            switch (got) {
            case posixio::Received::Data:
                return true;
            case posixio::Received::Nothing:
                if (waited == posixio::Wait::Failed)
                    return breakConnection(errno);
                continue;
            case posixio::Received::Closed:
                return breakConnection(ECONNRESET);
            case posixio::Received::Failed:
                return breakConnection(errno);
            }
        }
    }

    // The virtual sensor is stopped or hangs: what it still owes this connection can never be
    // trusted to line up with a later request.
    bool timedOut()
    {
        deviceLog("virtual sensor did not answer within %lld ms", static_cast<long long>(m_replyBoundMs));
        return breakConnection(PLATFORM_ERROR_TIMEOUT);
    }

    bool breakConnection(std::uint32_t error)
    {
        disconnect();
        return fail(error);
    }

    void disconnect()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_virtualClock = false;
        m_inbox.clear();
    }

    const std::int64_t m_replyBoundMs;
    std::chrono::microseconds m_receiveTimeout{0}; // the connection's SO_RCVTIMEO; 0: none set
    int m_fd = -1;
    std::uint32_t m_generation = 0;
    bool m_virtualClock = false;
    std::vector<std::uint8_t> m_inbox;
    std::uint32_t m_lastError = 0;
    std::map<PlatformHandle, Entry> m_handles;
    PlatformHandle m_nextHandle = 0x100;
};

} // namespace

std::unique_ptr<Platform> createVirtualSensorPlatform(std::int64_t replyBoundMs)
{
    return std::make_unique<VirtualSensorPlatform>(replyBoundMs);
}

std::unique_ptr<Platform> createDefaultPlatform()
{
    return createVirtualSensorPlatform();
}
