// The user's guide's table of failure reasons against the runner: a row for every key the runner
// gives, with the fault the runner counts it as, so an operator never meets a reason the guide
// does not explain, nor an action meant for the other side's fault.

#include "console/failurewords.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QtTest>

class UsersGuideTest : public QObject
{
    Q_OBJECT

private slots:
    void everyReasonHasItsRow();
};

void UsersGuideTest::everyReasonHasItsRow()
{
    QFile file(QStringLiteral(USERS_GUIDE_PATH));
    QVERIFY2(file.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(file.errorString()));
    // A row starts with its key and its fault; the action runs on in the lines after it.
    const QRegularExpression row(QStringLiteral("^  ([a-z]+(?:-[a-z]+)+) +(station|unit) +\\S"),
                                 QRegularExpression::MultilineOption);
    QHash<QString, QString> guide;
    for (auto match = row.globalMatch(QString::fromUtf8(file.readAll())); match.hasNext();) {
        const QRegularExpressionMatch m = match.next();
        QVERIFY2(!guide.contains(m.captured(1)), qPrintable(m.captured(1) + " has two rows"));
        guide.insert(m.captured(1), m.captured(2));
    }

    QHash<QString, QString> runner{{replyRejectedKey(), records::faultName(records::Fault::Unit)}};
    for (std::uint32_t code = 1; failureKey(FailureReason(code)) != QLatin1String("none"); ++code)
        runner.insert(failureKey(FailureReason(code)), records::faultName(failureFault(FailureReason(code))));

    for (auto it = runner.cbegin(); it != runner.cend(); ++it) {
        QVERIFY2(guide.contains(it.key()), qPrintable(it.key() + " has no row in the guide"));
        QVERIFY2(guide.value(it.key()) == it.value(),
                 qPrintable(QStringLiteral("%1: the guide says %2, the runner %3").arg(it.key(), guide.value(it.key()), it.value())));
    }
    QCOMPARE(guide.size(), runner.size());
}

QTEST_GUILESS_MAIN(UsersGuideTest)
#include "tst_usersguide.moc"
