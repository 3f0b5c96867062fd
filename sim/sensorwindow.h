#pragma once

#include <QStringList>
#include <QTimer>
#include <QWidget>

class QComboBox;
class QPlainTextEdit;
class QPushButton;
class SensorModel;

// The interactive face of the virtual sensor: a finger pad to press and hold, the driver's
// replies, the service, the answer time, the cable, and a live log of the transactions.
class SensorWindow : public QWidget
{
    Q_OBJECT
public:
    SensorWindow(SensorModel &model, const QString &socketPath, QWidget *parent = nullptr);

private:
    void addLine(const QString &text);
    void flushLog();

    SensorModel &m_model;
    QPushButton *m_pad;
    QPushButton *m_cable;
    QComboBox *m_service;
    QPlainTextEdit *m_log;
    QStringList m_pending;
    QTimer m_flush;
};
