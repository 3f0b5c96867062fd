/*
 * Turns kept records into what is shown or exported: moments as the station's clock had them,
 * refusals as JSON fields, and rows of cells as aligned text. A run's start takes the same path as
 * any other moment, so runs and refusals read alike in one list. Nothing is kept between calls.
 */
#include "console/commands/recordviews.h"

#include <QTextStream>

#include <algorithm>

QString localStart(const records::RunRecord &run)
{
    return localTime(run.startUtc, run.utcOffsetSeconds);
}

QString localTime(const QDateTime &utc, int utcOffsetSeconds)
{
    const QString shown = utc.toOffsetFromUtc(utcOffsetSeconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The viewer's own offset at that instant, which a time typed without one is read in.
    if (utc.toLocalTime().offsetFromUtc() == utcOffsetSeconds)
        return shown;
    // The sign is taken off before dividing and put back as a character: -12600 seconds is 210
    // minutes, shown as "-03:30".
    const int minutes = qAbs(utcOffsetSeconds) / 60;
    return shown + QStringLiteral(" %1%2:%3")
                       .arg(utcOffsetSeconds < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                       .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                       .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QVector<QPair<QString, QJsonValue>> refusalFields(const records::Refusal &refusal)
{
    return {{"event", "refusal"},
            {"id", refusal.id.toString(QUuid::WithoutBraces)},
            {"station", refusal.station},
            {"serial", refusal.serial},
            {"operator", refusal.operatorId},
            {"tool_version", refusal.toolVersion},
            {"refused_utc", refusal.refusedUtc.toUTC().toString(Qt::ISODateWithMs)},
            {"utc_offset_s", refusal.utcOffsetSeconds},
            {"cause", records::refusalCauseName(refusal.cause)},
            {"reason", refusal.reason}};
}

void writeColumns(QTextStream &out, const QVector<QStringList> &rows)
{
    QVector<int> widths;
    for (const QStringList &row : rows) {
        // Rows may differ in length; the widths grow to the longest, new ones starting at zero.
        widths.resize(std::max(widths.size(), row.size()));
        for (int i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], int(row[i].size()));
    }
    for (const QStringList &row : rows) {
        QStringList cells;
        // A row's last cell is not padded, so lines carry no trailing spaces.
        for (int i = 0; i < row.size(); ++i)
            cells << (i + 1 < row.size() ? row[i].leftJustified(widths[i]) : row[i]);
        out << cells.join(QStringLiteral("  ")) << '\n';
    }
}
