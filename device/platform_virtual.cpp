#include "device/platform_virtual.h"

#include "device/virtualconnection.h"
#include "device/virtualhandles.h"
#include "wire/virtualsensorprotocol.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t errorNoMoreItems = 259;
constexpr std::uint32_t errorInvalidParameter = 87;
constexpr std::uint32_t errorInvalidUserBuffer = 1784;

static_assert(vsp::ERR_SERVICE_NOT_ACTIVE == PLATFORM_ERROR_SERVICE_NOT_ACTIVE,
              "the virtual sensor refuses a stop with the service manager's own error");

// The platform seam on machines without the sensor's driver: every call is answered by the
// virtual sensor over its local socket. One connection at a time, opened by the first call that
// needs it and renewed at the start of each run; handles are ours (the handle table) and live on
// that connection, so a connection that breaks takes them all with it.
class VirtualSensorPlatform final : public Platform
{
public:
    explicit VirtualSensorPlatform(std::int64_t replyBoundMs) : m_connection(replyBoundMs) {}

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
            m_connection.close();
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
        if (m_connection.isOpen() && m_connection.virtualClock()) {
            if (exchange(vsp::Request::sleep(milliseconds)))
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

    std::int64_t monotonicMs() override
    {
        if (m_connection.isOpen() && m_connection.virtualClock()) {
            if (const auto reply = exchange(vsp::Request::clock()))
                return reply->ms;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()).count();
    }

private:
    using Kind = VirtualHandleTable::Kind;
    using Entry = VirtualHandleTable::Entry;

    Entry entry(Kind kind) const
    {
        Entry made;
        made.kind = kind;
        made.generation = m_connection.generation();
        return made;
    }

    bool fail(std::uint32_t error)
    {
        m_lastError = error;
        return false;
    }

    PlatformHandle add(Entry entry) { return m_handles.add(std::move(entry)); }

    // A handle from a connection that has broken since is dead, like one whose device is gone.
    const Entry *find(PlatformHandle handle, Kind kind, bool needsConnection)
    {
        const Entry *entry = m_handles.find(handle, kind);
        if (!entry
            || (needsConnection && (!m_connection.isOpen() || entry->generation != m_connection.generation()))) {
            fail(vsp::ERR_INVALID_HANDLE);
            return nullptr;
        }
        return entry;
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
        if (!m_connection.isOpen() && !m_connection.open()) {
            fail(m_connection.error());
            return std::nullopt;
        }
        auto reply = exchange(request);
        if (reply && reply->error != vsp::ERR_NONE) {
            fail(reply->error);
            return std::nullopt;
        }
        return reply;
    }

    // A broken connection becomes the last error.
    std::optional<vsp::Reply> exchange(const vsp::Request &request)
    {
        auto reply = m_connection.exchange(request);
        if (!reply)
            fail(m_connection.error());
        return reply;
    }

    VirtualSensorConnection m_connection;
    VirtualHandleTable m_handles;
    std::uint32_t m_lastError = 0;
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
