#pragma once

// libpq as the line database uses it: one table of its functions. On Linux the library is loaded
// when a line database is first named, so that a station that keeps its records only neither
// needs it installed nor pays at every start for loading it and its TLS, Kerberos and LDAP
// libraries. The Windows programs link it statically and fill the table at once.
// Only records/line includes this header: libpq's types stay behind LineDatabase.

#include <libpq-fe.h>

#include <QString>

namespace records {

#define RECORDS_LIBPQ_FUNCTIONS(F)                                                                 \
    F(PQclear) F(PQconnectPoll) F(PQconnectStartParams) F(PQconninfoFree) F(PQconninfoParse)       \
    F(PQconsumeInput) F(PQerrorMessage) F(PQfinish) F(PQflush) F(PQfreemem) F(PQgetResult)         \
    F(PQgetisnull) F(PQgetvalue) F(PQisBusy) F(PQntuples) F(PQresultErrorField)                     \
    F(PQresultErrorMessage) F(PQresultStatus) F(PQsendQuery) F(PQsendQueryParams)                  \
    F(PQsetnonblocking) F(PQsocket) F(PQstatus) F(PQtransactionStatus) F(PQputCopyData)            \
    F(PQputCopyEnd) F(PQcmdTuples) F(PQgetlength) F(PQnotifies) F(PQsetSingleRowMode)

struct LibPq
{
#define RECORDS_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
    RECORDS_LIBPQ_FUNCTIONS(RECORDS_LIBPQ_MEMBER)
#undef RECORDS_LIBPQ_MEMBER
};

// The library's file on Linux, by its soname. FINGERPRINT_TEST_LIBPQ names another, which is how
// the tests play a station that lacks it.
QString libpqName();

// The table, loaded and resolved on the first call and kept for the process's life. Null when
// libpq cannot be loaded (or lacks a function), *error then saying so in an operator's words.
const LibPq *loadLibpq(QString *error);

// The table once loadLibpq() has returned it: every path to the server passes through that first.
const LibPq &pq();

} // namespace records
