/* The sensor's driver as the Windows build meets it under Wine: a kernel driver that answers
 * IOCTL_SENSOR_COMMAND the way the scenario written by the setup program says.
 *
 * Each interface path gets a device of its own and a link from the path's name in \??; a path
 * with a part after the name ("\\?\name\part") links to an object directory holding a device
 * called "part", since the device is never handed the rest of the path it was opened by.
 * A request with a latency is left pending with a cancel routine and completed by the worker
 * thread when it is due, so callers see ERROR_IO_PENDING and can cancel it; one the scenario keeps
 * through its cancellation has no cancel routine and is completed when due all the same, as by a
 * driver that ignores cancellation. */

#include <ntddk.h>

#include "sim/wine/sensorsimconfig.h"

#define POOL_TAG 0x6d697353 /* "Ssim" */
#define IOCTL_SENSOR_COMMAND CTL_CODE(FILE_DEVICE_BIOMETRIC, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define CMD_FINGER_QUERY 109
#define TICKS_PER_MS 10000LL

typedef struct Sensor
{
    ULONG index;
    UNICODE_STRING link;
    HANDLE directory; /* only for a path with a part after its name */
} Sensor;

/* One per open handle: what the scenario counts per handle. */
typedef struct HandleState
{
    ULONG transactions;
    BOOLEAN broken;
    ULONG fingerIndex;
    BOOLEAN fingerStarted;
    LONGLONG firstFingerQuery;
} HandleState;

static struct
{
    UNICODE_STRING parameters;
    SensorSimHeader *scenario; /* the whole Scenario value */
    const SensorSimCommand *commands;
    const int32_t *finger;
    const SensorSimFingerAt *fingerAt;
    WCHAR *controlKeys; /* multi-string */

    KSPIN_LOCK lock;
    LIST_ENTRY pending; /* IRPs in due order of arrival; each holds its due time */
    LIST_ENTRY kept;    /* the same for IRPs without a cancel routine */
    KEVENT wake;
    BOOLEAN stopping;
    ULONG cancelled;
    ULONG cancelledWritten;
    PETHREAD worker;
} g;

#if defined(__i386__)
/* The header reads the exported KeTickCount here, which Wine moves only when the function is
 * called; the function itself is exported too. */
#undef KeQueryTickCount
NTKERNELAPI VOID NTAPI KeQueryTickCount(PLARGE_INTEGER count);
#endif

/* In 100 ns units: the tick count times the length of a tick, as documented. (Wine's exported
 * KeQueryInterruptTime counts ticks, not 100 ns units.) */
static LONGLONG now(void)
{
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return ticks.QuadPart * (LONGLONG)KeQueryTimeIncrement();
}

static NTSTATUS openKey(const WCHAR *name, const UNICODE_STRING *counted, HANDLE *key)
{
    UNICODE_STRING path;
    OBJECT_ATTRIBUTES attributes;
    if (counted)
        path = *counted;
    else
        RtlInitUnicodeString(&path, name);
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    return ZwOpenKey(key, KEY_READ | KEY_SET_VALUE, &attributes);
}

static void setDword(HANDLE key, const WCHAR *name, ULONG value)
{
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof value);
}

/* The value's data in a pool block of its own, or NULL. */
static void *readValue(HANDLE key, const WCHAR *name, ULONG type, ULONG *size)
{
    UNICODE_STRING valueName;
    ULONG needed = 0;
    KEY_VALUE_PARTIAL_INFORMATION *info;
    void *data = NULL;

    RtlInitUnicodeString(&valueName, name);
    ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, NULL, 0, &needed);
    if (!needed)
        return NULL;
    info = ExAllocatePoolWithTag(PagedPool, needed, POOL_TAG);
    if (!info)
        return NULL;
    if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, needed, &needed))
        && info->Type == type) {
        data = ExAllocatePoolWithTag(NonPagedPool, info->DataLength + sizeof(WCHAR) * 2, POOL_TAG);
        if (data) {
            RtlCopyMemory(data, info->Data, info->DataLength);
            RtlZeroMemory((char *)data + info->DataLength, sizeof(WCHAR) * 2);
            *size = info->DataLength;
        }
    }
    ExFreePoolWithTag(info, POOL_TAG);
    return data;
}

static BOOLEAN acceptScenario(SensorSimHeader *header, ULONG size)
{
    ULONGLONG needed;
    if (size < sizeof *header || header->version != SENSORSIM_FORMAT_VERSION)
        return FALSE;
    needed = sizeof *header + (ULONGLONG)header->commandCount * sizeof(SensorSimCommand)
             + (ULONGLONG)header->fingerCount * sizeof(int32_t)
             + (ULONGLONG)header->fingerAtCount * sizeof(SensorSimFingerAt);
    if (needed != size)
        return FALSE;
    g.scenario = header;
    g.commands = (const SensorSimCommand *)(header + 1);
    g.finger = (const int32_t *)(g.commands + header->commandCount);
    g.fingerAt = (const SensorSimFingerAt *)(g.finger + header->fingerCount);
    return TRUE;
}

static const WCHAR *nextString(const WCHAR *s)
{
    while (*s)
        ++s;
    return s + 1;
}

static const WCHAR *nthString(const WCHAR *strings, ULONG n)
{
    for (; strings && *strings && n; --n)
        strings = nextString(strings);
    return strings && *strings ? strings : NULL;
}

/* ---- the scenario's answer to one request ---- */

static const SensorSimCommand *findCommand(int32_t command)
{
    ULONG i;
    for (i = 0; i < g.scenario->commandCount; ++i)
        if (g.commands[i].command == command)
            return &g.commands[i];
    return NULL;
}

static int32_t fingerReply(HandleState *state)
{
    ULONG i;
    LONGLONG elapsedMs;
    int32_t reply = 0; /* before the timeline's first step: no finger */

    if (g.scenario->fingerCount) {
        i = state->fingerIndex < g.scenario->fingerCount ? state->fingerIndex++ : g.scenario->fingerCount - 1;
        return g.finger[i];
    }
    if (!state->fingerStarted) {
        state->fingerStarted = TRUE;
        state->firstFingerQuery = now();
    }
    elapsedMs = (now() - state->firstFingerQuery) / TICKS_PER_MS;
    for (i = 0; i < g.scenario->fingerAtCount && g.fingerAt[i].ms <= elapsedMs; ++i)
        reply = g.fingerAt[i].reply;
    return reply;
}

/* Takes the interface out of later searches, as a pulled cable does. */
static void unplug(ULONG index)
{
    const WCHAR *name = nthString(g.controlKeys, index);
    HANDLE key;
    if (name && NT_SUCCESS(openKey(name, NULL, &key))) {
        setDword(key, L"Linked", 0);
        ZwClose(key);
    }
}

static NTSTATUS answer(Sensor *sensor, HandleState *state, int32_t command, int32_t *reply, ULONG *bytes)
{
    const SensorSimCommand *entry = findCommand(command);

    *bytes = 0;
    if (g.scenario->unplugAfter != SENSORSIM_NO_UNPLUG && state->transactions >= g.scenario->unplugAfter
        && !state->broken) {
        state->broken = TRUE;
        unplug(sensor->index);
    }
    ++state->transactions;
    if (state->broken)
        return STATUS_UNSUCCESSFUL;
    if (command == CMD_FINGER_QUERY) {
        *reply = fingerReply(state);
        *bytes = sizeof *reply;
        return STATUS_SUCCESS;
    }
    if (!entry || !(entry->flags & SENSORSIM_ANSWERS))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (entry->flags & SENSORSIM_FAILS)
        return STATUS_UNSUCCESSFUL;
    *reply = entry->reply;
    *bytes = entry->replyBytes;
    return STATUS_SUCCESS;
}

static ULONG latencyOf(int32_t command)
{
    const SensorSimCommand *entry = findCommand(command);
    return entry ? entry->latencyMs : g.scenario->latencyAllMs;
}

static BOOLEAN keptCancelled(int32_t command)
{
    const SensorSimCommand *entry = findCommand(command);
    return entry && (entry->flags & SENSORSIM_KEEPS_CANCELLED);
}

/* ---- pending requests ---- */

static LONGLONG *dueTime(PIRP irp)
{
    return (LONGLONG *)&irp->Tail.Overlay.DriverContext[0];
}

static void complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

static VOID NTAPI cancelRequest(PDEVICE_OBJECT device, PIRP irp)
{
    KIRQL irql;
    (void)device;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&g.lock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    ++g.cancelled;
    KeReleaseSpinLock(&g.lock, irql);
    KeSetEvent(&g.wake, IO_NO_INCREMENT, FALSE);
    complete(irp, STATUS_CANCELLED, 0);
}

static NTSTATUS holdUntil(PIRP irp, LONGLONG due, BOOLEAN keptCancelled)
{
    KIRQL irql;
    *dueTime(irp) = due;
    IoMarkIrpPending(irp);
    KeAcquireSpinLock(&g.lock, &irql);
    if (keptCancelled) {
        InsertTailList(&g.kept, &irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&g.lock, irql);
        KeSetEvent(&g.wake, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    }
    InsertTailList(&g.pending, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, cancelRequest);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&g.lock, irql);
        complete(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&g.lock, irql);
    KeSetEvent(&g.wake, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

/* Moves the wanted requests of one list to out; called under the lock. */
static void takeFrom(LIST_ENTRY *list, BOOLEAN cancellable, LIST_ENTRY *out, PFILE_OBJECT file, LONGLONG at,
                     LONGLONG *nextDue)
{
    LIST_ENTRY *entry, *next;
    for (entry = list->Flink; entry != list; entry = next) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        const BOOLEAN wanted = file ? IoGetCurrentIrpStackLocation(irp)->FileObject == file : *dueTime(irp) <= at;
        next = entry->Flink;
        if (wanted && (!cancellable || IoSetCancelRoutine(irp, NULL))) {
            RemoveEntryList(entry);
            InsertTailList(out, entry);
        } else if (nextDue && !wanted && *dueTime(irp) < *nextDue) {
            *nextDue = *dueTime(irp);
        }
    }
}

/* Takes every request that is due (or, with file set, every request of that handle) off the
 * lists; a request whose cancel routine has already been called is left to it. */
static void takeRequests(LIST_ENTRY *out, PFILE_OBJECT file, LONGLONG *nextDue)
{
    KIRQL irql;
    const LONGLONG at = now();
    InitializeListHead(out);
    KeAcquireSpinLock(&g.lock, &irql);
    takeFrom(&g.pending, TRUE, out, file, at, nextDue);
    takeFrom(&g.kept, FALSE, out, file, at, nextDue);
    KeReleaseSpinLock(&g.lock, irql);
}

static void recordCancellations(void)
{
    HANDLE key;
    const ULONG count = g.cancelled;
    if (count == g.cancelledWritten || !NT_SUCCESS(openKey(NULL, &g.parameters, &key)))
        return;
    setDword(key, SENSORSIM_VALUE_CANCELLED, count);
    ZwClose(key);
    g.cancelledWritten = count;
}

static VOID NTAPI worker(PVOID context)
{
    (void)context;
    while (!g.stopping) {
        LIST_ENTRY done;
        LONGLONG nextDue = MAXLONGLONG;
        LARGE_INTEGER timeout;

        takeRequests(&done, NULL, &nextDue);
        while (!IsListEmpty(&done)) {
            PIRP irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
            complete(irp, (NTSTATUS)(ULONG_PTR)irp->Tail.Overlay.DriverContext[2],
                     (ULONG_PTR)irp->Tail.Overlay.DriverContext[3]);
        }
        recordCancellations();

        timeout.QuadPart = nextDue == MAXLONGLONG ? -1000 * TICKS_PER_MS : -(nextDue - now());
        if (timeout.QuadPart > -TICKS_PER_MS / 10)
            timeout.QuadPart = -TICKS_PER_MS / 10;
        KeWaitForSingleObject(&g.wake, Executive, KernelMode, FALSE, &timeout);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

/* ---- dispatch ---- */

static NTSTATUS NTAPI dispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    HandleState *state = ExAllocatePoolWithTag(NonPagedPool, sizeof *state, POOL_TAG);
    (void)device;
    if (!state) {
        complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(state, sizeof *state);
    IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = state;
    complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

static NTSTATUS NTAPI dispatchCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    LIST_ENTRY mine;
    (void)device;
    takeRequests(&mine, IoGetCurrentIrpStackLocation(irp)->FileObject, NULL);
    while (!IsListEmpty(&mine))
        complete(CONTAINING_RECORD(RemoveHeadList(&mine), IRP, Tail.Overlay.ListEntry), STATUS_CANCELLED, 0);
    complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

static NTSTATUS NTAPI dispatchClose(PDEVICE_OBJECT device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    (void)device;
    if (file->FsContext)
        ExFreePoolWithTag(file->FsContext, POOL_TAG);
    file->FsContext = NULL;
    complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

static NTSTATUS NTAPI dispatchControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    HandleState *state = stack->FileObject->FsContext;
    int32_t command, reply = 0;
    ULONG bytes, latency;
    NTSTATUS status;

    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_SENSOR_COMMAND || !state) {
        complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof command
        || stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof reply) {
        complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(&command, irp->AssociatedIrp.SystemBuffer, sizeof command);
    latency = latencyOf(command);
    status = answer(device->DeviceExtension, state, command, &reply, &bytes);
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &reply, sizeof reply);
    if (!NT_SUCCESS(status))
        bytes = 0;
    if (!latency) {
        complete(irp, status, bytes);
        return status;
    }
    irp->Tail.Overlay.DriverContext[2] = (PVOID)(ULONG_PTR)status;
    irp->Tail.Overlay.DriverContext[3] = (PVOID)(ULONG_PTR)bytes;
    return holdUntil(irp, now() + (LONGLONG)latency * TICKS_PER_MS, keptCancelled(command));
}

/* ---- devices and links ---- */

static BOOLEAN concat(UNICODE_STRING *out, const WCHAR *a, SIZE_T aLength, const WCHAR *b, SIZE_T bLength)
{
    const SIZE_T total = (aLength + bLength) * sizeof(WCHAR);
    if (total > 0xFFF0)
        return FALSE;
    out->Buffer = ExAllocatePoolWithTag(NonPagedPool, total + sizeof(WCHAR), POOL_TAG);
    if (!out->Buffer)
        return FALSE;
    RtlCopyMemory(out->Buffer, a, aLength * sizeof(WCHAR));
    RtlCopyMemory(out->Buffer + aLength, b, bLength * sizeof(WCHAR));
    out->Buffer[aLength + bLength] = 0;
    out->Length = (USHORT)total;
    out->MaximumLength = (USHORT)(total + sizeof(WCHAR));
    return TRUE;
}

static void freeString(UNICODE_STRING *s)
{
    if (s->Buffer)
        ExFreePoolWithTag(s->Buffer, POOL_TAG);
    s->Buffer = NULL;
}

static void decimal(WCHAR *out, ULONG value)
{
    WCHAR digits[12];
    int n = 0;
    do {
        digits[n++] = (WCHAR)(L'0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        *out++ = digits[--n];
    *out = 0;
}

/* path is "\\?\name" or "\\?\name\part"; the setup program refuses every other form. */
static NTSTATUS addSensor(PDRIVER_OBJECT driver, ULONG index, const WCHAR *path)
{
    const WCHAR *name = path + 4;
    const WCHAR *part = name;
    WCHAR base[40] = L"\\Device\\SensorSim";
    UNICODE_STRING deviceName = {0}, target = {0}, link = {0};
    PDEVICE_OBJECT device = NULL;
    HANDLE directory = NULL;
    NTSTATUS status;

    while (*part && *part != L'\\')
        ++part;
    decimal(base + wcslen(base), index);

    if (*part) {
        OBJECT_ATTRIBUTES attributes;
        RtlInitUnicodeString(&target, base);
        InitializeObjectAttributes(&attributes, &target, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        status = ZwCreateDirectoryObject(&directory, DIRECTORY_ALL_ACCESS, &attributes);
        if (!NT_SUCCESS(status))
            return status;
        if (!concat(&deviceName, base, wcslen(base), part, wcslen(part)))
            return STATUS_INSUFFICIENT_RESOURCES;
    } else if (!concat(&deviceName, base, wcslen(base), L"", 0)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlInitUnicodeString(&target, base);

    status = IoCreateDevice(driver, sizeof(Sensor), &deviceName, FILE_DEVICE_BIOMETRIC, 0, FALSE, &device);
    freeString(&deviceName);
    if (NT_SUCCESS(status) && !concat(&link, L"\\??\\", 4, name, (SIZE_T)(part - name)))
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
        status = IoCreateSymbolicLink(&link, &target);
    if (!NT_SUCCESS(status)) {
        freeString(&link);
        if (device)
            IoDeleteDevice(device);
        if (directory)
            ZwClose(directory);
        return status;
    }
    {
        Sensor *sensor = device->DeviceExtension;
        sensor->index = index;
        sensor->link = link;
        sensor->directory = directory;
    }
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

static VOID NTAPI unload(PDRIVER_OBJECT driver)
{
    g.stopping = TRUE;
    KeSetEvent(&g.wake, IO_NO_INCREMENT, FALSE);
    if (g.worker) {
        KeWaitForSingleObject(g.worker, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(g.worker);
    }
    while (driver->DeviceObject) {
        PDEVICE_OBJECT device = driver->DeviceObject;
        Sensor *sensor = device->DeviceExtension;
        IoDeleteSymbolicLink(&sensor->link);
        freeString(&sensor->link);
        if (sensor->directory)
            ZwClose(sensor->directory);
        IoDeleteDevice(device);
    }
    if (g.scenario)
        ExFreePoolWithTag(g.scenario, POOL_TAG);
    if (g.controlKeys)
        ExFreePoolWithTag(g.controlKeys, POOL_TAG);
    freeString(&g.parameters);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    HANDLE key, thread;
    ULONG scenarioSize = 0, size = 0, index = 0;
    WCHAR *paths;
    const WCHAR *path;
    SensorSimHeader *scenario;
    NTSTATUS status;

    RtlZeroMemory(&g, sizeof g);
    KeInitializeSpinLock(&g.lock);
    InitializeListHead(&g.pending);
    InitializeListHead(&g.kept);
    KeInitializeEvent(&g.wake, SynchronizationEvent, FALSE);

    if (!concat(&g.parameters, registryPath->Buffer, registryPath->Length / sizeof(WCHAR), L"\\Parameters", 11))
        return STATUS_INSUFFICIENT_RESOURCES;
    status = openKey(NULL, &g.parameters, &key);
    if (!NT_SUCCESS(status))
        return status;
    scenario = readValue(key, SENSORSIM_VALUE_SCENARIO, REG_BINARY, &scenarioSize);
    paths = readValue(key, SENSORSIM_VALUE_PATHS, REG_MULTI_SZ, &size);
    g.controlKeys = readValue(key, SENSORSIM_VALUE_CONTROL_KEYS, REG_MULTI_SZ, &size);
    setDword(key, SENSORSIM_VALUE_CANCELLED, 0);
    ZwClose(key);
    if (!scenario || !acceptScenario(scenario, scenarioSize)) {
        if (scenario)
            ExFreePoolWithTag(scenario, POOL_TAG);
        if (paths)
            ExFreePoolWithTag(paths, POOL_TAG);
        return STATUS_INVALID_PARAMETER;
    }

    driver->MajorFunction[IRP_MJ_CREATE] = dispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatchControl;
    driver->DriverUnload = unload;

    for (path = paths; path && *path && NT_SUCCESS(status); path = nextString(path))
        status = addSensor(driver, index++, path);
    if (paths)
        ExFreePoolWithTag(paths, POOL_TAG);
    if (NT_SUCCESS(status))
        status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, worker, NULL);
    if (NT_SUCCESS(status)) {
        ObReferenceObjectByHandle(thread, SYNCHRONIZE, NULL, KernelMode, (PVOID *)&g.worker, NULL);
        ZwClose(thread);
    }
    if (!NT_SUCCESS(status))
        unload(driver);
    return status;
}
