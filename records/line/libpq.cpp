/*
 * Fills one table of libpq's functions, from the shared library at run time or, on Windows, from
 * the linked functions. load() builds the table or an error text, loaded() keeps that one result,
 * and loadLibpq() and pq() hand it out. A failed load is kept too, so it is not tried again in the
 * same process.
 */
#include "records/line/libpq.h"

#include <QByteArray>
#include <QStringList>

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace records {

namespace {

struct Loaded
{
    LibPq table;
    bool ok = false;
    QString error;
};

#ifdef _WIN32
Loaded load()
{
    Loaded loaded;
#define RECORDS_LIBPQ_LINKED(name) loaded.table.name = &::name;
    RECORDS_LIBPQ_FUNCTIONS(RECORDS_LIBPQ_LINKED)
#undef RECORDS_LIBPQ_LINKED
    loaded.ok = true;
    return loaded;
}
#else
Loaded load()
{
    Loaded loaded;
    const QByteArray name = libpqName().toLocal8Bit();
    // Never closed: the table is the process's for its life. RTLD_LOCAL keeps libpq's own
    // dependencies out of the program's symbol lookups.
    void *library = dlopen(name.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // dlerror() clears its message when read and may return null, so it is called once and
        // kept.
        const char *said = dlerror();
        loaded.error = QStringLiteral("the line database needs libpq (Debian's package libpq5), which this "
                                      "station lacks or cannot load: %1")
                           .arg(said ? QString::fromLocal8Bit(said) : QString::fromLocal8Bit(name));
        return loaded;
    }
    QStringList missing;
// The pointer's type comes from libpq's own header. Missing names are gathered so that the error
// lists them all.
#define RECORDS_LIBPQ_RESOLVED(symbol)                                                             \
    loaded.table.symbol = reinterpret_cast<decltype(&::symbol)>(dlsym(library, #symbol));          \
    if (!loaded.table.symbol)                                                                      \
        missing << QStringLiteral(#symbol);
    RECORDS_LIBPQ_FUNCTIONS(RECORDS_LIBPQ_RESOLVED)
#undef RECORDS_LIBPQ_RESOLVED
    if (!missing.isEmpty()) {
        loaded.error = QStringLiteral("the line database needs libpq 10 or newer; %1 lacks %2")
                           .arg(QString::fromLocal8Bit(name), missing.join(QStringLiteral(", ")));
        return loaded;
    }
    loaded.ok = true;
    return loaded;
}
#endif

const Loaded &loaded()
{
    // Resolved once, whichever thread asks first (C++ makes the first call's initialisation safe).
    static const Loaded library = load();
    return library;
}

} // namespace

QString libpqName()
{
    // Read when the library is loaded: a change after that does not alter the table.
    const QString named = qEnvironmentVariable("FINGERPRINT_TEST_LIBPQ");
    return named.isEmpty() ? QStringLiteral("libpq.so.5") : named;
}

const LibPq *loadLibpq(QString *error)
{
    const Loaded &library = loaded();
    if (library.ok)
        return &library.table;
    *error = library.error;
    return nullptr;
}

// After a failed load some or all of the pointers are null, and calling through one would crash.
const LibPq &pq()
{
    return loaded().table;
}

} // namespace records
