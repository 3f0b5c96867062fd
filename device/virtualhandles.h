#pragma once

#include "device/platform.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The Linux backend's handles, numbered as Win32 numbers its own: the service manager, the
// service, an interface set and an opened device, each remembering the connection it was made on.
class VirtualHandleTable
{
public:
    enum class Kind { Manager, Service, InterfaceSet, Device };
    struct Entry
    {
        Kind kind = Kind::Manager;
        std::uint32_t generation = 0;       // of the connection it was made on
        std::uint32_t remote = 0;           // Device: the virtual sensor's own handle
        std::vector<std::u16string> paths;  // InterfaceSet: the paths it lists
    };

    PlatformHandle add(Entry entry)
    {
        const PlatformHandle handle = m_next++;
        m_entries.emplace(handle, std::move(entry));
        return handle;
    }

    // Null for a handle that is not one of this kind.
    const Entry *find(PlatformHandle handle, Kind kind) const
    {
        const auto it = m_entries.find(handle);
        return it == m_entries.end() || it->second.kind != kind ? nullptr : &it->second;
    }

    void erase(PlatformHandle handle) { m_entries.erase(handle); }
    bool empty() const { return m_entries.empty(); }

private:
    std::map<PlatformHandle, Entry> m_entries;
    PlatformHandle m_next = 0x100;
};
