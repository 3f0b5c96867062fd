#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

// The yield report's page as a reader takes it in: its heading lines, the tiles by their label,
// and under each heading its notes, its tables' rows (each row its cells' words) and its charts'
// labels and tooltips. A chart's words are not part of the cell or note around it, so a test finds
// a figure where it is written and not merely somewhere on the page.
struct ReadPage
{
    struct Tile
    {
        QString value;
        QString detail;
        QString valueStyle;
    };
    struct Section
    {
        QStringList notes;
        QVector<QStringList> rows;
        QStringList chartLabels;
        QStringList tooltips;
    };

    QStringList meta;                   // the lines under the title
    QMap<QString, Tile> tiles;
    QMap<QString, Section> sections;    // by heading
    QString error;                      // where the page is not well-formed

    explicit ReadPage(const QString &html);

    // The rows of the section's tables whose first cell reads `first`, each as its cells joined
    // by " | ".
    QStringList rows(const QString &section, const QString &first) const;

    // Everything above as one line each, for a test to look for whole lines:
    //   "meta: Selection: every run"
    //   "tile: First-pass yield | 33.3 % | 2 of 6 units passed their first attempt"
    //   "row: Yield per station | ST-01 | 6 | 3 | ..."
    //   "note: Attempts per serial | 3 of 7 units were run once; ..."
    QStringList lines() const;
};
