// Construction, settings, open/close, information panel, parameters.
#include "moduleksxa.h"

#include "modulereceiverksxa.h"
#include "trelvoresources.h"
#include "ui_ksxacontrols.h"
#include "ui_ksxainfo.h"
#include "ui_ksxaoptions.h"
#include "ui_ksxasettings.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>
#include <QTextCodec>

#include <cmath>
#include <cstring>

const QVector<double> ModuleKsxa::adcFrequencyTable = {20000.0, 100000.0, 400000.0};

namespace {

const char *const kGroup = "KSXA";
const char *const kTestSignalKey = "TestSignalFrequencyHz";
const double kTestSignalDefault = 20.0;
// Half the highest per-channel ADC frequency (400 kHz, one channel).
const double kTestSignalMax = 200000.0;
const int kAccuracyDefault = 3;
const int kAccuracyMin = 0;
const int kAccuracyMax = 6;
const int kRangeCount = 4;
const char *const kAccuracyAcKeys[kRangeCount] = {"AccuracyAC_10V", "AccuracyAC_2_5V",
                                                  "AccuracyAC_0_6V", "AccuracyAC_0_15V"};
const char *const kAccuracyDcKeys[kRangeCount] = {"AccuracyDC_10V", "AccuracyDC_2_5V",
                                                  "AccuracyDC_0_6V", "AccuracyDC_0_15V"};
const char *const kAccuracyFreqKey = "AccuracyFreq";
const char *const kDisplayPeriodName = "Период отображения";

// Built once per process; every module object works on its own copy.
const QVector<ModuleParameter> &parameterTable()
{
    static const QVector<ModuleParameter> table = [] {
        auto row = [](const char *name, const char *unit, const QStringList &choices,
                      bool internal) {
            ModuleParameter p;
            p.name = QString::fromUtf8(name);
            p.unit = QString::fromUtf8(unit);
            p.choices = choices;
            p.internal = internal;
            p.numeric = choices.isEmpty();
            return p;
        };
        return QVector<ModuleParameter>{
            row(kDisplayPeriodName, "мс", {}, true),
            row("Режим", "",
                {QStringLiteral("Режим DC"), QStringLiteral("Режим AC Одноканальный"),
                 QStringLiteral("Режим AC Многоканальный")},
                false),
            row("Частота АЦП", "кГц", {}, false),
            row("Частота генератора", "кГц", {}, false),
            row("Предел измерений", "В", {}, false),
            row("Допустимая γ", "%", {}, false),
            row("Значение", "мВ", {}, false),
        };
    }();
    return table;
}

// Texts from the module library are Windows-1251.
QString fromLibraryText(const char *text, int maxBytes = -1)
{
    if (!text)
        return QString();
    // A fixed-size descriptor field may lack its terminator; never read past the field.
    const int length = maxBytes < 0 ? int(std::strlen(text)) : int(qstrnlen(text, uint(maxBytes)));
    static QTextCodec *const codec = QTextCodec::codecForName("Windows-1251");
    return codec ? codec->toUnicode(text, length) : QString::fromLatin1(text, length);
}

QString errorText(int status)
{
    return fromLibraryText(KSXA_GetErrorString(status));
}

void logCritical(const QString &text)
{
    qCritical("%s", qUtf8Printable(text));
}

// What the file holds, for a log line: INI values with a comma come back as lists.
QString storedText(const QVariant &stored)
{
    return stored.type() == QVariant::StringList ? stored.toStringList().join(QStringLiteral(", "))
                                                 : stored.toString();
}

void warnBadValue(const char *key, const QVariant &stored, const QString &used)
{
    qWarning("%s", qUtf8Printable(QStringLiteral("Недопустимое значение \"%1\" параметра %2/%3, "
                                                 "используется %4")
                                      .arg(storedText(stored), QLatin1String(kGroup),
                                           QLatin1String(key), used)));
}

// Reads one precision key: a stored value outside 0..6 would reach the number
// formatting of the display as it is, so it is brought into range here.
int readAccuracy(QSettings *settings, const char *key)
{
    const QVariant stored = settings->value(QLatin1String(key), kAccuracyDefault);
    bool ok = false;
    int value = stored.toInt(&ok);
    if (!ok) {
        // A hand-edited "4.0" still means 4; anything else is no number at all.
        const double number = stored.type() == QVariant::StringList ? 0.0 : stored.toDouble(&ok);
        if (!ok || !std::isfinite(number)) {
            warnBadValue(key, stored, QString::number(kAccuracyDefault));
            return kAccuracyDefault;
        }
        value = int(qBound(double(kAccuracyMin), std::round(number), double(kAccuracyMax)));
        warnBadValue(key, stored, QString::number(value));
        return value;
    }
    const int bounded = qBound(kAccuracyMin, value, kAccuracyMax);
    if (bounded != value)
        warnBadValue(key, stored, QString::number(bounded));
    return bounded;
}

void writeDefaultIfMissing(QSettings *settings, const char *key, const QVariant &value)
{
    if (!settings->contains(QLatin1String(key)))
        settings->setValue(QLatin1String(key), value);
}

// Widgets change only in their own (GUI) thread; the options slots may run in
// the module's thread.
void showValue(QSpinBox *box, int value)
{
    if (!box)
        return;
    if (QThread::currentThread() == box->thread())
        box->setValue(value);
    else
        QMetaObject::invokeMethod(box, "setValue", Qt::QueuedConnection, Q_ARG(int, value));
}

bool validRange(int index)
{
    return index >= 0 && index < kRangeCount;
}

} // namespace

ModuleKsxa::ModuleKsxa(QObject *parent) : Module(parent)
{
    std::memset(&m_ksxa, 0, sizeof m_ksxa);

    trelvoInitResources();
    m_picture.load(QStringLiteral(":/icons/ksxa.png"));

    m_receiver = new ModuleReceiverKsxa(&m_ksxa, &m_channelSamples, &m_samplesLock);
    m_settings = nullptr;
    // Value-initialised, so their widget pointers stay null until a panel is built.
    m_formControls = new Ui::KsxaControls();
    m_formSettings = new Ui::KsxaSettings();
    m_formInfo = new Ui::KsxaInfo();
    m_formOptions = new Ui::KsxaOptions();

    m_adcFrequencyIndex = 0;
    m_displayPeriodMs = 100;

    m_parameters = parameterTable();

    if (!connect(this, &ModuleKsxa::restart, this, &ModuleKsxa::restartManual))
        qFatal("Не удалось подключить сигнал restart к restartManual");

    m_receiver->moveToThread(&m_receiverThread);
    // The thread's loop is gone by the time this queued call would run, so the
    // destructor deletes a receiver that is still alive; this tells it which.
    if (!connect(&m_receiverThread, &QThread::finished, m_receiver, &QObject::deleteLater,
                 Qt::QueuedConnection))
        qFatal("Не удалось подключить завершение потока приёма");
    connect(
        m_receiver, &QObject::destroyed, this, [this] { m_receiver = nullptr; },
        Qt::DirectConnection);
    m_receiverThread.start();

    m_displayTimer.setInterval(m_displayPeriodMs);
    if (!connect(&m_displayTimer, SIGNAL(timeout()), this, SLOT(displayResults())))
        qFatal("Не удалось подключить таймер отображения");

    KSXA_Init(&m_ksxa);
}

ModuleKsxa::~ModuleKsxa()
{
    // The engine stops acquisition first; a receive loop still running would
    // keep the thread from ever finishing.
    if (m_receiver && m_receiver->isRunning())
        m_receiver->stop();
    m_receiverThread.quit();
    m_receiverThread.wait();

    saveChannelSettings();

    delete m_formControls;
    delete m_formSettings;
    delete m_formInfo;
    delete m_formOptions;
    m_formControls = nullptr;
    m_formSettings = nullptr;
    m_formInfo = nullptr;
    m_formOptions = nullptr;
    // The main window may have destroyed its containers already, and with them
    // these; the guards tell.
    if (m_checkBoxChannels)
        delete m_checkBoxChannels.data();
    if (m_settingsHost && m_gridLayoutCheckBox)
        delete m_gridLayoutCheckBox;
    m_gridLayoutCheckBox = nullptr;

    delete m_receiver;
}

void ModuleKsxa::loadSettings(QSettings *settings)
{
    m_settings = settings;
    if (!settings)
        return;
    settings->beginGroup(QLatin1String(kGroup));

    writeDefaultIfMissing(settings, kTestSignalKey, kTestSignalDefault);
    const QVariant stored = settings->value(QLatin1String(kTestSignalKey), kTestSignalDefault);
    bool ok = false;
    const double frequency = stored.toDouble(&ok);
    // Zero, negative, NaN or infinite values cannot size a frame, and above
    // kTestSignalMax no ADC frequency of the module can resolve the signal:
    // such a value would keep every start failing, so the default stands in.
    if (ok && std::isfinite(frequency) && frequency > 0.0 && frequency <= kTestSignalMax) {
        m_testSignalFrequencyHz = frequency;
    } else {
        warnBadValue(kTestSignalKey, stored, QString::number(kTestSignalDefault));
        m_testSignalFrequencyHz = kTestSignalDefault;
    }

    for (int i = 0; i < kRangeCount; ++i) {
        writeDefaultIfMissing(settings, kAccuracyAcKeys[i], kAccuracyDefault);
        m_accuracyAc[i] = readAccuracy(settings, kAccuracyAcKeys[i]);
    }
    for (int i = 0; i < kRangeCount; ++i) {
        writeDefaultIfMissing(settings, kAccuracyDcKeys[i], kAccuracyDefault);
        m_accuracyDc[i] = readAccuracy(settings, kAccuracyDcKeys[i]);
    }
    writeDefaultIfMissing(settings, kAccuracyFreqKey, kAccuracyDefault);
    m_accuracyFreq = readAccuracy(settings, kAccuracyFreqKey);

    settings->endGroup();
}

QString ModuleKsxa::name(bool fromModule)
{
    if (!fromModule)
        return QStringLiteral("KSXA");
    return fromLibraryText(m_ksxa.name, int(sizeof m_ksxa.name));
}

quint16 ModuleKsxa::typeId()
{
    return 2827;
}

QPixmap ModuleKsxa::icon()
{
    return m_picture;
}

bool ModuleKsxa::open(const QString &crateSerial, int slot)
{
    const QByteArray serial = crateSerial.toUtf8();
    int status = KSXA_Open(&m_ksxa, 2130706433u, 11111, serial.constData(), slot);
    if (status != 0) {
        logCritical(QStringLiteral("Не удалось установить связь с модулем. Ошибка %1 (%2)")
                        .arg(QString::number(status), errorText(status)));
        return false;
    }
    status = KSXA_GetConfig(&m_ksxa);
    if (status != 0) {
        // The connection stays open; the next close, refresh or selection ends it.
        logCritical(QStringLiteral("Не удалось прочитать информацию о модуле. Ошибка %1: %2\n")
                        .arg(QString::number(status), errorText(status)));
        return false;
    }
    m_ksxa.startMode = 0;
    m_ksxa.inputMode = 2;
    m_ksxa.adcMode = 0;

    const QString moduleSerial = fromLibraryText(m_ksxa.serial, int(sizeof m_ksxa.serial));
    const QString firmware = QStringLiteral("%1.%2")
                                 .arg((m_ksxa.firmwareVersion >> 8) & 0xFF)
                                 .arg(m_ksxa.firmwareVersion & 0xFF);

    // open also runs in the engine's thread during enumeration; the fields are
    // filled in the thread that owns them.
    QWidget *host = m_infoHost.data();
    if (host) {
        auto fill = [host, moduleSerial, firmware] {
            if (auto *edit = host->findChild<QLineEdit *>(QStringLiteral("lineEditModuleSerial")))
                edit->setText(moduleSerial);
            if (auto *edit = host->findChild<QLineEdit *>(QStringLiteral("lineEditModuleFirmware")))
                edit->setText(firmware);
        };
        if (QThread::currentThread() == host->thread())
            fill();
        else
            QMetaObject::invokeMethod(host, fill, Qt::QueuedConnection);
    }
    return true;
}

QString ModuleKsxa::serialNumber()
{
    if (!isOpened())
        return QStringLiteral("?");
    return fromLibraryText(m_ksxa.serial, int(sizeof m_ksxa.serial));
}

void ModuleKsxa::revertOptions()
{
    for (int i = 0; i < kRangeCount; ++i) {
        m_accuracyAcEdit[i] = m_accuracyAc[i];
        m_accuracyDcEdit[i] = m_accuracyDc[i];
    }
    m_accuracyFreqEdit = m_accuracyFreq;

    if (!m_optionsHost || !m_formOptions->comboBoxRangeOptions)
        return;
    // Read before any spin box changes: their handlers use the same index.
    const int index = m_formOptions->comboBoxRangeOptions->currentIndex();
    const int ac = validRange(index) ? m_accuracyAcEdit[index] : 0;
    const int dc = validRange(index) ? m_accuracyDcEdit[index] : 0;
    const int freq = m_accuracyFreqEdit;
    if (validRange(index)) {
        showValue(m_formOptions->spinBoxAccuracyAC, ac);
        showValue(m_formOptions->spinBoxAccuracyDC, dc);
    }
    showValue(m_formOptions->spinBoxAccuracyFreq, freq);
}

void ModuleKsxa::saveSettings(QSettings *settings)
{
    for (int i = 0; i < kRangeCount; ++i) {
        m_accuracyAc[i] = m_accuracyAcEdit[i];
        m_accuracyDc[i] = m_accuracyDcEdit[i];
    }
    m_accuracyFreq = m_accuracyFreqEdit;

    if (settings) {
        settings->beginGroup(QLatin1String(kGroup));
        for (int i = 0; i < kRangeCount; ++i)
            settings->setValue(QLatin1String(kAccuracyAcKeys[i]), m_accuracyAc[i]);
        for (int i = 0; i < kRangeCount; ++i)
            settings->setValue(QLatin1String(kAccuracyDcKeys[i]), m_accuracyDc[i]);
        settings->setValue(QLatin1String(kAccuracyFreqKey), m_accuracyFreq);
        settings->endGroup();
    }

    if (isOpened())
        emit restart();
}

bool ModuleKsxa::checkParameter(const QString &name, double value, QString *errorText)
{
    Q_UNUSED(value)
    if (name == QString::fromUtf8(kDisplayPeriodName))
        return true;
    if (errorText)
        *errorText = QStringLiteral("Неизвестный параметр %1").arg(name);
    return false;
}

bool ModuleKsxa::isOpened()
{
    return KSXA_IsOpened(&m_ksxa) == 0;
}

bool ModuleKsxa::close()
{
    const int status = KSXA_Close(&m_ksxa);
    if (status == 0)
        return true;
    logCritical(QStringLiteral("Не удалось завершить работу с модулем. Ошибка %1 (%2)")
                    .arg(QString::number(status), errorText(status)));
    return false;
}

bool ModuleKsxa::optionalFeature()
{
    return false;
}

void ModuleKsxa::on_comboBoxRangeOptions_currentIndexChanged(int index)
{
    if (index == -1 || !validRange(index) || !m_optionsHost)
        return;
    showValue(m_formOptions->spinBoxAccuracyAC, m_accuracyAcEdit[index]);
    showValue(m_formOptions->spinBoxAccuracyDC, m_accuracyDcEdit[index]);
}

void ModuleKsxa::on_spinBoxAccuracyAC_valueChanged(int value)
{
    if (!m_optionsHost || !m_formOptions->comboBoxRangeOptions)
        return;
    const int index = m_formOptions->comboBoxRangeOptions->currentIndex();
    if (validRange(index))
        m_accuracyAcEdit[index] = value;
}

void ModuleKsxa::on_spinBoxAccuracyDC_valueChanged(int value)
{
    if (!m_optionsHost || !m_formOptions->comboBoxRangeOptions)
        return;
    const int index = m_formOptions->comboBoxRangeOptions->currentIndex();
    if (validRange(index))
        m_accuracyDcEdit[index] = value;
}

void ModuleKsxa::on_spinBoxAccuracyFreq_valueChanged(int value)
{
    m_accuracyFreqEdit = value;
}
