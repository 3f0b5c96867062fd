#include "tests/records/readpage.h"

#include <QXmlStreamReader>

ReadPage::ReadPage(const QString &html)
{
    struct Open
    {
        QString name;
        QString cls;
        QString style;
        QString text;
    };
    QVector<Open> open;
    QString heading;
    QStringList row;
    QString tileLabel;
    Tile tile;
    int svgDepth = 0;
    QXmlStreamReader xml(html);
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            open.append({xml.name().toString(), xml.attributes().value(QLatin1String("class")).toString(),
                         xml.attributes().value(QLatin1String("style")).toString(), {}});
            if (open.last().name == QLatin1String("svg"))
                ++svgDepth;
            break;
        case QXmlStreamReader::Characters:
            if (!open.isEmpty())
                open.last().text += xml.text();
            break;
        case QXmlStreamReader::EndElement: {
            const Open element = open.takeLast();
            const QString text = element.text.simplified();
            Section &section = sections[heading];
            if (element.name == QLatin1String("svg"))
                --svgDepth;
            if (svgDepth > 0 || element.name == QLatin1String("svg")) {
                if (element.name == QLatin1String("text"))
                    section.chartLabels << text;
                else if (element.name == QLatin1String("title"))
                    section.tooltips << text;
                break;  // a chart's words stay in the chart
            }
            if (!open.isEmpty())
                open.last().text += QLatin1Char(' ') + element.text;
            if (element.name == QLatin1String("h2")) {
                heading = text;
            } else if (element.name == QLatin1String("td") || element.name == QLatin1String("th")) {
                row << text;
            } else if (element.name == QLatin1String("tr")) {
                section.rows << row;
                row.clear();
            } else if (element.name == QLatin1String("p") && element.cls == QLatin1String("note")) {
                section.notes << text;
            } else if (element.name == QLatin1String("p") && element.cls == QLatin1String("meta")) {
                meta << text;
            } else if (element.cls == QLatin1String("label")) {
                tileLabel = text;
            } else if (element.cls == QLatin1String("value")) {
                tile.value = text;
                tile.valueStyle = element.style;
            } else if (element.cls == QLatin1String("detail")) {
                tile.detail = text;
            } else if (element.cls == QLatin1String("tile")) {
                tiles.insert(tileLabel, tile);
                tile = {};
            }
            break;
        }
        default:
            break;
        }
    }
    if (xml.hasError())
        error = xml.errorString() + QStringLiteral(" at line %1 column %2").arg(xml.lineNumber()).arg(xml.columnNumber());
}

QStringList ReadPage::rows(const QString &section, const QString &first) const
{
    QStringList found;
    for (const QStringList &row : sections.value(section).rows) {
        if (row.value(0) == first)
            found << row.join(QStringLiteral(" | "));
    }
    return found;
}

QStringList ReadPage::lines() const
{
    QStringList out;
    for (const QString &line : meta)
        out << QStringLiteral("meta: ") + line;
    for (auto tile = tiles.cbegin(); tile != tiles.cend(); ++tile)
        out << QStringLiteral("tile: %1 | %2 | %3").arg(tile.key(), tile->value, tile->detail);
    for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
        for (const QStringList &row : section->rows)
            out << QStringLiteral("row: %1 | %2").arg(section.key(), row.join(QStringLiteral(" | ")));
        for (const QString &note : section->notes)
            out << QStringLiteral("note: %1 | %2").arg(section.key(), note);
    }
    return out;
}
