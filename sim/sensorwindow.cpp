#include "sim/sensorwindow.h"

#include "engine/steps.h"
#include "sim/sensormodel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTime>
#include <QVBoxLayout>

#include <limits>

namespace {

// Each reply under the name of the step that sends it, in the order a run sends them.
struct CommandRow
{
    int command;
    int step;
    const char *role; // what the word does within its step, where it is not the step itself
};

constexpr CommandRow commandRows[] = {
    {CMD_DRIVER_VERSION, CMD_DRIVER_VERSION, nullptr},
    {CMD_SENSOR_VERSION, CMD_SENSOR_VERSION, nullptr},
    {CMD_CALIBRATE, CMD_CALIBRATE, nullptr},
    {CMD_INTERRUPT_TEST, CMD_INTERRUPT_TEST, nullptr},
    {CMD_DEADPIXEL_TEST, CMD_DEADPIXEL_TEST, nullptr},
    {CMD_DETECT_PREPARE, STEP_DETECT, "prepare"},
};

QString commandLabel(const CommandRow &row)
{
    const QString label = QStringLiteral("%1 %2").arg(row.command).arg(stepName(row.step));
    return row.role ? QStringLiteral("%1, %2").arg(label, QLatin1String(row.role)) : label;
}

// The pad looks pressed for as long as the mouse holds it down.
constexpr char padStyle[] =
    "QPushButton { border-radius: 90px; border: 3px solid #6b7c8f; background: #dde4ec;"
    " font-size: 16px; color: #33414f; }"
    "QPushButton:pressed { background: #5b9bd5; color: white; border-color: #2e6da4; }";

} // namespace

SensorWindow::SensorWindow(SensorModel &model, const QString &socketPath, QWidget *parent)
    : QWidget(parent), m_model(model)
{
    setWindowTitle(QStringLiteral("Virtual sensor"));

    m_pad = new QPushButton(QStringLiteral("Finger pad\n\npress and hold"), this);
    m_pad->setObjectName(QStringLiteral("fingerPad"));
    m_pad->setFixedSize(180, 180);
    m_pad->setStyleSheet(QLatin1String(padStyle));
    auto *fingerState = new QLabel(QStringLiteral("No finger"), this);
    fingerState->setAlignment(Qt::AlignCenter);
    connect(m_pad, &QPushButton::pressed, this, [this, fingerState] {
        m_model.setFingerOnPad(true);
        fingerState->setText(QStringLiteral("Finger on the sensor"));
    });
    connect(m_pad, &QPushButton::released, this, [this, fingerState] {
        m_model.setFingerOnPad(false);
        fingerState->setText(QStringLiteral("No finger"));
    });

    auto *replies = new QGroupBox(QStringLiteral("Driver replies"), this);
    auto *grid = new QGridLayout(replies);
    int row = 0;
    for (const CommandRow &command : commandRows) {
        auto *value = new QSpinBox(replies);
        value->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        auto *fails = new QCheckBox(QStringLiteral("driver call fails"), replies);
        const auto current = m_model.scenario().replies.find(command.command);
        const bool known = current != m_model.scenario().replies.end();
        value->setValue(known && current->second ? *current->second : 0);
        fails->setChecked(!known || !current->second);
        value->setEnabled(!fails->isChecked());
        auto apply = [this, value, fails, cmd = command.command] {
            value->setEnabled(!fails->isChecked());
            m_model.setReply(cmd, fails->isChecked() ? std::nullopt : std::optional<std::int32_t>(value->value()));
        };
        connect(value, QOverload<int>::of(&QSpinBox::valueChanged), this, apply);
        connect(fails, &QCheckBox::toggled, this, apply);
        grid->addWidget(new QLabel(commandLabel(command), replies), row, 0);
        grid->addWidget(value, row, 1);
        grid->addWidget(fails, row, 2);
        ++row;
    }

    auto *answerTime = new QSpinBox(this);
    answerTime->setRange(0, 10000);
    answerTime->setSuffix(QStringLiteral(" ms"));
    answerTime->setValue(int(m_model.scenario().latencyAll));
    connect(answerTime, QOverload<int>::of(&QSpinBox::valueChanged), this,
            [this](int ms) { m_model.setAnswerTime(std::uint32_t(ms)); });

    m_service = new QComboBox(this);
    for (ServiceSetting setting : serviceSettings())
        m_service->addItem(QString::fromLatin1(serviceSettingName(setting)), int(setting));
    m_service->setCurrentText(m_model.serviceStateName());
    connect(m_service, QOverload<int>::of(&QComboBox::activated), this,
            [this](int index) { m_model.setService(ServiceSetting(m_service->itemData(index).toInt())); });
    connect(&m_model, &SensorModel::serviceChanged, this, [this](const QString &state) {
        m_service->setCurrentText(state);
        addLine(QStringLiteral("service %1").arg(state));
    });

    m_cable = new QPushButton(this);
    auto showCable = [this](bool plugged) { m_cable->setText(plugged ? QStringLiteral("Unplug") : QStringLiteral("Plug in")); };
    showCable(m_model.plugged());
    connect(m_cable, &QPushButton::clicked, this, [this] { m_model.setPlugged(!m_model.plugged()); });
    connect(&m_model, &SensorModel::pluggedChanged, this, showCable);

    auto *settings = new QGridLayout;
    settings->addWidget(new QLabel(QStringLiteral("Service WbioSrvc"), this), 0, 0);
    settings->addWidget(m_service, 0, 1);
    settings->addWidget(new QLabel(QStringLiteral("Answer time"), this), 1, 0);
    settings->addWidget(answerTime, 1, 1);
    settings->addWidget(m_cable, 2, 0, 1, 2);

    auto *padColumn = new QVBoxLayout;
    padColumn->addWidget(m_pad, 0, Qt::AlignCenter);
    padColumn->addWidget(fingerState);
    padColumn->addStretch();

    auto *controls = new QVBoxLayout;
    controls->addWidget(replies);
    controls->addLayout(settings);

    auto *top = new QHBoxLayout;
    top->addLayout(padColumn);
    top->addLayout(controls);

    m_log = new QPlainTextEdit(this);
    m_log->setReadOnly(true);
    m_log->setMaximumBlockCount(2000);
    m_log->setMinimumHeight(160);
    m_log->setFont(QFont(QStringLiteral("monospace"), 9));

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(new QLabel(QStringLiteral("Socket: %1").arg(socketPath), this));
    layout->addWidget(m_log);

    connect(&m_model, &SensorModel::transaction, this,
            [this](int command, bool succeeded, int reply) { addLine(describeTransaction(command, succeeded, reply)); });
    connect(&m_model, &SensorModel::event, this, &SensorWindow::addLine);

    // The finger step polls as fast as the driver answers: collect lines and show them in batches.
    m_flush.setInterval(100);
    connect(&m_flush, &QTimer::timeout, this, &SensorWindow::flushLog);
    m_flush.start();
}

void SensorWindow::addLine(const QString &text)
{
    m_pending.append(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz  ")) + text);
    if (m_pending.size() > m_log->maximumBlockCount())
        m_pending.removeFirst();
}

void SensorWindow::flushLog()
{
    if (m_pending.isEmpty())
        return;
    m_log->appendPlainText(m_pending.join(QLatin1Char('\n')));
    m_pending.clear();
}
