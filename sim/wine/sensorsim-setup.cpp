// sensorsim-setup: makes a fresh Windows session (of a Wine prefix) play a scenario file of the
// virtual sensor, then runs a program in it. It registers the scenario's interfaces, installs and
// starts the test driver with the scenario as registry values, and installs the stand-in WbioSrvc
// and starts it into the state the scenario names. Once both are up, PROGRAM runs with this
// program's standard handles, and its exit code is this program's.
//
//   sensorsim-setup DRIVER.sys SERVICE.exe [--scenario FILE [--as NAME]] [-- PROGRAM [ARGS...]]
//
// Without --scenario, the virtual sensor's default scenario; messages call the file NAME when
// given (the name the caller knows it by). Exit code 2 for a scenario that
// cannot be read or played here (the message names the file and the line), 1 when the system
// refuses a change or a service does not come up, else that of PROGRAM (0 without one).

#include "sim/scenario.h"
#include "device/sensorcommands.h"
#include "sim/wine/sensorsimconfig.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::size_t MAX_SCENARIO_SIZE = 1024 * 1024;
constexpr wchar_t CLASS_KEY[] = L"{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}";
constexpr wchar_t DEVICE_CLASSES[] = L"System\\CurrentControlSet\\Control\\DeviceClasses\\";
constexpr wchar_t DEVICE_ENUM[] = L"System\\CurrentControlSet\\Enum\\";

std::wstring widen(const std::string &text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(std::size_t(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), length);
    return out;
}

std::string narrow(const std::wstring &text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), length, nullptr, nullptr);
    return out;
}

[[noreturn]] void refuse(int code, const std::string &message)
{
    std::fprintf(stderr, "sensorsim-setup: %s\n", message.c_str());
    std::exit(code);
}

std::string systemError(DWORD error)
{
    return "error " + std::to_string(error);
}

// ---- what the Windows stand-in cannot play, found at its line ----

// The scenario's directives one line at a time: the first word and the line parsed alone.
struct Line
{
    int number;
    std::string directive;
    Scenario alone;
};

std::vector<Line> lines(std::string_view text)
{
    std::vector<Line> out;
    int number = 0;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        ++number;
        at = end + 1;
        const std::size_t start = line.find_first_not_of(" \t\r\v\f");
        if (start == std::string_view::npos || line[start] == '#')
            continue;
        const std::size_t stop = line.find_first_of(" \t\r\v\f", start);
        // A line the whole file accepted may still be refused alone (finger after finger-at).
        const ScenarioResult alone = parseScenario(line);
        out.push_back({number, std::string(line.substr(start, stop - start)),
                       alone.scenario ? *alone.scenario : Scenario()});
    }
    return out;
}

// SetupAPI here makes an interface's path from its device's instance id and its reference
// string: "\\?\" + the id, lower case, with '#' for '\', then "#{class}" and "\reference" when
// there is one. A path of that form is registered under the id it was made from.
struct InterfaceName
{
    std::wstring instance;  // "usb\vid_5e1d&pid_0001\5&1a2b3c4d&0&2"
    std::wstring key;       // "##?#usb#vid_5e1d&pid_0001#5&1a2b3c4d&0&2#{class}"
    std::wstring reference; // "" or the part after the class
};

constexpr char CLASS_SUFFIX[] = "#{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}";

std::optional<InterfaceName> interfaceName(const std::string &path, std::string &why)
{
    const std::size_t classAt = path.find(CLASS_SUFFIX);
    const std::size_t afterClass = classAt + std::strlen(CLASS_SUFFIX);
    if (path.compare(0, 4, "\\\\?\\") != 0 || classAt == std::string::npos || classAt == 4
        || (afterClass < path.size() && path[afterClass] != '\\')) {
        why = "interface path '" + path + "' is not of the form \\\\?\\<device>" + CLASS_SUFFIX + "[\\<reference>]";
        return std::nullopt;
    }
    const std::string device = path.substr(4, classAt - 4);
    const std::string reference = afterClass < path.size() ? path.substr(afterClass + 1) : std::string();
    if (device.find_first_of("\\/ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos
        || reference.find_first_of("\\/") != std::string::npos || (afterClass < path.size() && reference.empty())) {
        why = "interface path '" + path + "' cannot be made here: the device part must be lower case, "
              "without '\\' or '/', and a reference has no '\\' or '/'";
        return std::nullopt;
    }
    InterfaceName name;
    name.instance = widen(device);
    std::replace(name.instance.begin(), name.instance.end(), L'#', L'\\');
    name.key = L"##?#" + widen(device + CLASS_SUFFIX);
    name.reference = widen(reference);
    return name;
}

// The order in which SetupAPI here lists interfaces: that of their key names, compared as the
// registry compares them, in upper case.
bool listedBefore(const std::wstring &a, const std::wstring &b)
{
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const wchar_t x = std::towupper(a[i]);
        const wchar_t y = std::towupper(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

void refuseUnplayable(const std::string &file, std::string_view text, const Scenario &scenario)
{
    const auto at = [&](int line, const std::string &why) {
        refuse(2, file + ":" + std::to_string(line) + ": " + why);
    };
    std::set<std::wstring> linked;
    std::optional<InterfaceName> previous;
    for (const Line &line : lines(text)) {
        if (line.directive == "service" && line.alone.service == ServiceSetting::ManagerRefused
            && scenario.service == ServiceSetting::ManagerRefused)
            at(line.number, "the service manager cannot be made to refuse a program here");
        if (line.directive == "clock" && line.alone.virtualClock && scenario.virtualClock)
            at(line.number, "the Windows build keeps its own clock; only 'clock real' can be played");
        if (line.directive == "every")
            at(line.number, "schedules over several runs are not played by the Windows stand-in");
        if (line.directive == "interface" && !line.alone.interfaces.empty()) {
            const std::string &path = line.alone.interfaces.front();
            std::string why;
            const std::optional<InterfaceName> name = interfaceName(path, why);
            if (!name)
                at(line.number, why);
            std::wstring lower = widen(path);
            CharLowerBuffW(lower.data(), DWORD(lower.size()));
            if (!linked.insert(lower).second)
                at(line.number, "interface path '" + path + "' is listed twice");
            if (previous && previous->key != name->key && !listedBefore(previous->key, name->key))
                at(line.number, "interface path '" + path + "' would be listed before the one above it: "
                                "SetupAPI here lists interfaces in the order of their device parts");
            if (previous && previous->key == name->key && !listedBefore(previous->reference, name->reference))
                at(line.number, "interface path '" + path + "' would be listed before the one above it: "
                                "SetupAPI here lists a device's interfaces in the order of their references");
            previous = name;
        }
    }
}

// ---- the registry ----

class Key
{
public:
    explicit Key(const std::wstring &path)
    {
        m_status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key,
                                   nullptr);
        if (m_status != ERROR_SUCCESS)
            refuse(1, "cannot create HKLM\\" + narrow(path) + ": " + systemError(DWORD(m_status)));
    }
    ~Key() { RegCloseKey(m_key); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;

    void set(const wchar_t *name, DWORD type, const void *data, std::size_t size)
    {
        const LONG status = RegSetValueExW(m_key, name, 0, type, static_cast<const BYTE *>(data), DWORD(size));
        if (status != ERROR_SUCCESS)
            refuse(1, "cannot set " + narrow(name) + ": " + systemError(DWORD(status)));
    }
    void set(const wchar_t *name, DWORD value) { set(name, REG_DWORD, &value, sizeof value); }
    void set(const wchar_t *name, const std::wstring &text)
    {
        set(name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    }
    void setMulti(const wchar_t *name, const std::vector<std::wstring> &texts)
    {
        std::wstring joined;
        for (const std::wstring &text : texts)
            joined += text + L'\0';
        joined += L'\0';
        set(name, REG_MULTI_SZ, joined.data(), joined.size() * sizeof(wchar_t));
    }

private:
    HKEY m_key = nullptr;
    LONG m_status = ERROR_SUCCESS;
};

void deleteTree(const std::wstring &path)
{
    const LONG status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND)
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    else
        refuse(1, "cannot delete HKLM\\" + narrow(path) + ": " + systemError(DWORD(status)));
}

// Every interface present ("Linked"), under the device its path is made from.
std::vector<std::wstring> registerInterfaces(const std::vector<std::string> &paths)
{
    const std::wstring classKey = std::wstring(DEVICE_CLASSES) + CLASS_KEY;
    deleteTree(classKey);
    std::vector<std::wstring> controlKeys;
    for (const std::string &path : paths) {
        std::string why;
        const InterfaceName name = *interfaceName(path, why); // checked with the scenario
        const std::wstring interfaceKey = classKey + L"\\" + name.key;
        const std::wstring referenceKey = interfaceKey + L"\\#" + name.reference;
        Key(std::wstring(DEVICE_ENUM) + name.instance).set(L"ClassGUID", CLASS_KEY);
        Key(interfaceKey).set(L"DeviceInstance", name.instance);
        Key(referenceKey).set(L"SymbolicLink", widen(path));
        Key(referenceKey + L"\\Control").set(L"Linked", DWORD(1));
        controlKeys.push_back(L"\\Registry\\Machine\\" + referenceKey + L"\\Control");
    }
    return controlKeys;
}

std::vector<unsigned char> encodeScenario(const Scenario &scenario)
{
    std::set<std::int32_t> commands;
    for (const auto &reply : scenario.replies)
        commands.insert(reply.first);
    for (const auto &latency : scenario.latency)
        commands.insert(latency.first);
    commands.insert(scenario.keptCancelled.begin(), scenario.keptCancelled.end());

    SensorSimHeader header{};
    header.version = SENSORSIM_FORMAT_VERSION;
    header.latencyAllMs = scenario.latencyAll;
    header.unplugAfter = scenario.unplugAfter ? *scenario.unplugAfter : SENSORSIM_NO_UNPLUG;
    header.commandCount = std::uint32_t(commands.size());
    header.fingerCount = std::uint32_t(scenario.finger.size());
    header.fingerAtCount = std::uint32_t(scenario.fingerAt.size());

    std::vector<unsigned char> out;
    const auto append = [&out](const void *data, std::size_t size) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        out.insert(out.end(), bytes, bytes + size);
    };
    append(&header, sizeof header);
    for (const std::int32_t command : commands) {
        SensorSimCommand entry{};
        entry.command = command;
        entry.latencyMs = scenario.latencyFor(command);
        entry.replyBytes = scenario.shortReplies.count(command) ? 2 : sizeof(std::int32_t);
        if (const auto reply = scenario.replies.find(command); reply != scenario.replies.end()) {
            entry.flags = SENSORSIM_ANSWERS | (reply->second ? 0 : SENSORSIM_FAILS);
            entry.reply = reply->second.value_or(0);
        }
        if (scenario.keptCancelled.count(command))
            entry.flags |= SENSORSIM_KEEPS_CANCELLED;
        append(&entry, sizeof entry);
    }
    for (const std::int32_t reply : scenario.finger)
        append(&reply, sizeof reply);
    for (const auto &[ms, reply] : scenario.fingerAt) {
        const SensorSimFingerAt step{ms, reply};
        append(&step, sizeof step);
    }
    return out;
}

// ---- the services ----

bool awaitState(SC_HANDLE service, DWORD state, SERVICE_STATUS &status)
{
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (QueryServiceStatus(service, &status) && status.dwCurrentState != state && GetTickCount64() < deadline)
        Sleep(10);
    return status.dwCurrentState == state;
}

// Wine starts its service manager with a fresh session, and on a busy machine the first program
// of the session may ask before it is up; that refusal (RPC server unavailable) is tried again
// until the bound.
constexpr ULONGLONG SERVICE_MANAGER_BOUND_MS = 30000;

SC_HANDLE openServiceManager()
{
    const ULONGLONG deadline = GetTickCount64() + SERVICE_MANAGER_BOUND_MS;
    for (;;) {
        const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        const DWORD error = GetLastError();
        if (manager || error != RPC_S_SERVER_UNAVAILABLE || GetTickCount64() >= deadline) {
            SetLastError(error);
            return manager;
        }
        Sleep(50);
    }
}

class ServiceManager
{
public:
    ServiceManager() : m_manager(openServiceManager())
    {
        if (!m_manager) {
            const DWORD error = GetLastError();
            refuse(1, "cannot open the service manager: " + systemError(error)
                          + (error == RPC_S_SERVER_UNAVAILABLE
                                 ? " (not up after " + std::to_string(SERVICE_MANAGER_BOUND_MS / 1000) + " s)"
                                 : ""));
        }
    }
    ~ServiceManager() { CloseServiceHandle(m_manager); }
    ServiceManager(const ServiceManager &) = delete;
    ServiceManager &operator=(const ServiceManager &) = delete;

    // Installs the service to be started on demand, or brings an installed one to that.
    void install(const wchar_t *name, DWORD type, const std::wstring &binary)
    {
        SC_HANDLE service = OpenServiceW(m_manager, name, SERVICE_ALL_ACCESS);
        bool ok = service
            && ChangeServiceConfigW(service, type, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(),
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!service)
            ok = (service = CreateServiceW(m_manager, name, name, SERVICE_ALL_ACCESS, type, SERVICE_DEMAND_START,
                                           SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr, nullptr,
                                           nullptr));
        const DWORD error = GetLastError();
        if (service)
            CloseServiceHandle(service);
        if (!ok)
            refuse(1, "cannot install the service " + narrow(name) + ": " + systemError(error));
    }

    // Starts the service, after stopping it when a session that ran before still runs it, and
    // waits until it reports the state; each wait is bounded by ten seconds.
    void start(const wchar_t *name, DWORD state)
    {
        SC_HANDLE service = OpenServiceW(m_manager, name, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        bool ok = service && StartServiceW(service, 0, nullptr);
        if (!ok && GetLastError() == ERROR_SERVICE_ALREADY_RUNNING && ControlService(service, SERVICE_CONTROL_STOP, &status)
            && awaitState(service, SERVICE_STOPPED, status))
            ok = StartServiceW(service, 0, nullptr);
        const DWORD error = GetLastError();
        ok = ok && awaitState(service, state, status);
        if (service)
            CloseServiceHandle(service);
        if (!ok)
            refuse(1, "the service " + narrow(name) + " did not come up (" + systemError(error) + ", state "
                          + std::to_string(status.dwCurrentState) + ", exit code "
                          + std::to_string(status.dwWin32ExitCode) + ")");
    }

    void remove(const wchar_t *name)
    {
        SC_HANDLE service = OpenServiceW(m_manager, name, DELETE);
        if (!service)
            return;
        const bool ok = DeleteService(service) || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
        const DWORD error = GetLastError();
        CloseServiceHandle(service);
        if (!ok)
            refuse(1, "cannot remove the service " + narrow(name) + ": " + systemError(error));
    }

private:
    SC_HANDLE m_manager;
};

DWORD serviceState(ServiceSetting setting)
{
    switch (setting) {
    case ServiceSetting::Stopped: return SERVICE_STOPPED;
    case ServiceSetting::StopPending: return SERVICE_STOP_PENDING;
    case ServiceSetting::StartPending: return SERVICE_START_PENDING;
    case ServiceSetting::Paused: return SERVICE_PAUSED;
    default: return SERVICE_RUNNING;
    }
}

std::wstring fullPath(const wchar_t *path)
{
    wchar_t full[MAX_PATH * 2];
    const DWORD length = GetFullPathNameW(path, DWORD(std::size(full)), full, nullptr);
    if (!length || length >= std::size(full) || GetFileAttributesW(full) == INVALID_FILE_ATTRIBUTES)
        refuse(1, "no such file: " + narrow(path));
    return full;
}

std::string readScenarioFile(const wchar_t *path, const std::string &name)
{
    FILE *file = _wfopen(path, L"rb");
    if (!file)
        refuse(2, name + ": cannot be read");
    std::string text(MAX_SCENARIO_SIZE + 1, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    if (text.size() > MAX_SCENARIO_SIZE)
        refuse(2, name + ": larger than " + std::to_string(MAX_SCENARIO_SIZE) + " bytes");
    return text;
}

// One argument as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring &argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

constexpr int PROGRAM_START_ATTEMPTS = 3;

int runProgram(wchar_t **arguments, int count)
{
    std::wstring commandLine;
    for (int i = 0; i < count; ++i)
        commandLine += (i ? L" " : L"") + quoted(arguments[i]);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION process{};
    // Wine answers ERROR_INTERNAL_ERROR when the new process ended before it began (seen once on a
    // machine short of memory): nothing of the program ran, so it is started again, a few times.
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &process))
            break;
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == PROGRAM_START_ATTEMPTS)
            refuse(1, "cannot run " + narrow(arguments[0]) + ": " + systemError(error));
        std::fprintf(stderr, "sensorsim-setup: %s did not start (%s); starting it again\n", narrow(arguments[0]).c_str(),
                     systemError(error).c_str());
        Sleep(500);
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return int(code);
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    int programAt = argc;
    const wchar_t *scenarioFile = nullptr;
    const wchar_t *scenarioName = nullptr;
    for (int i = 3; i < argc && programAt == argc; ++i) {
        if (std::wcscmp(argv[i], L"--") == 0 && i + 1 < argc)
            programAt = i + 1;
        else if (std::wcscmp(argv[i], L"--scenario") == 0 && i + 1 < argc && !scenarioFile)
            scenarioFile = argv[++i];
        else if (std::wcscmp(argv[i], L"--as") == 0 && i + 1 < argc && scenarioFile && !scenarioName)
            scenarioName = argv[++i];
        else
            argc = 0;
    }
    if (argc < 3)
        refuse(2, "usage: sensorsim-setup DRIVER.sys SERVICE.exe [--scenario FILE [--as NAME]] [-- PROGRAM [ARGS...]]");
    const std::wstring driver = fullPath(argv[1]);
    const std::wstring service = fullPath(argv[2]);

    Scenario scenario = defaultScenario();
    if (scenarioFile) {
        const std::string name = narrow(scenarioName ? scenarioName : scenarioFile);
        const std::string text = readScenarioFile(scenarioFile, name);
        const ScenarioResult parsed = parseScenario(text);
        if (!parsed.scenario)
            refuse(2, name + ":" + std::to_string(parsed.line) + ": " + parsed.error);
        scenario = *parsed.scenario;
        refuseUnplayable(name, text, scenario);
    }

    std::vector<std::wstring> paths;
    for (const std::string &path : scenario.interfaces)
        paths.push_back(widen(path));
    const std::vector<std::wstring> controlKeys = registerInterfaces(scenario.interfaces);
    const std::vector<unsigned char> encoded = encodeScenario(scenario);
    {
        Key parameters(SENSORSIM_PARAMETERS_KEY);
        parameters.set(SENSORSIM_VALUE_SCENARIO, REG_BINARY, encoded.data(), encoded.size());
        parameters.setMulti(SENSORSIM_VALUE_PATHS, paths);
        parameters.setMulti(SENSORSIM_VALUE_CONTROL_KEYS, controlKeys);
        parameters.set(SENSORSIM_VALUE_CANCELLED, DWORD(0));
    }

    ServiceManager manager;
    manager.install(SENSORSIM_SERVICE_NAME, SERVICE_KERNEL_DRIVER, L"\\??\\" + driver);
    manager.start(SENSORSIM_SERVICE_NAME, SERVICE_RUNNING);

    const wchar_t *standIn = reinterpret_cast<const wchar_t *>(BIOMETRIC_SERVICE_NAME);
    if (scenario.service == ServiceSetting::Absent) {
        manager.remove(standIn);
    } else {
        manager.install(standIn, SERVICE_WIN32_OWN_PROCESS, L"\"" + service + L"\"");
        Key parameters(STANDIN_PARAMETERS_KEY);
        parameters.set(STANDIN_VALUE_STATE, serviceState(scenario.service));
        parameters.set(STANDIN_VALUE_STOP_POLLS,
                       scenario.stopPolls ? DWORD(*scenario.stopPolls) : STANDIN_STOP_NEVER);
        if (scenario.service != ServiceSetting::Stopped)
            manager.start(standIn, serviceState(scenario.service));
    }
    return programAt < argc ? runProgram(argv + programAt, argc - programAt) : 0;
}
