// Construction, settings, open/close, information panel, parameters.
#include "moduleksxa.h"

#include "modulereceiverksxa.h"

// TODO(skeleton): replaced by the real implementation.
const QVector<double> ModuleKsxa::adcFrequencyTable = {20000.0, 100000.0, 400000.0};

ModuleKsxa::ModuleKsxa(QObject *parent) : Module(parent)
{
    KSXA_Init(&m_ksxa);
}

ModuleKsxa::~ModuleKsxa() = default;

void ModuleKsxa::loadSettings(QSettings *settings)
{
    m_settings = settings;
}
QString ModuleKsxa::name(bool fromModule)
{
    return fromModule ? QString::fromLatin1(m_ksxa.name) : QStringLiteral("KSXA");
}
quint16 ModuleKsxa::typeId()
{
    return 2827;
}
QPixmap ModuleKsxa::icon()
{
    return m_picture;
}
bool ModuleKsxa::open(const QString &, int)
{
    return false;
}
QString ModuleKsxa::serialNumber()
{
    return QStringLiteral("?");
}
void ModuleKsxa::revertOptions() {}
void ModuleKsxa::saveSettings(QSettings *) {}
bool ModuleKsxa::checkParameter(const QString &, double, QString *)
{
    return false;
}
bool ModuleKsxa::isOpened()
{
    return KSXA_IsOpened(&m_ksxa) == 0;
}
bool ModuleKsxa::close()
{
    return KSXA_Close(&m_ksxa) == 0;
}
bool ModuleKsxa::optionalFeature()
{
    return false;
}
void ModuleKsxa::on_comboBoxRangeOptions_currentIndexChanged(int) {}
void ModuleKsxa::on_spinBoxAccuracyAC_valueChanged(int) {}
void ModuleKsxa::on_spinBoxAccuracyDC_valueChanged(int) {}
void ModuleKsxa::on_spinBoxAccuracyFreq_valueChanged(int) {}
