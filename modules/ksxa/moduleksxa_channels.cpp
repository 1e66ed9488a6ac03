// Channel controls panel: building, rules, restore/save, logical-channel table.
#include "moduleksxa.h"

// TODO(skeleton): replaced by the real implementation.
void ModuleKsxa::createControls(QWidget *, QWidget *, QWidget *, QWidget *, QWidget *) {}
bool ModuleKsxa::applyChannelConfiguration()
{
    return false;
}
void ModuleKsxa::setChannelRowEnabled(int, bool) {}
void ModuleKsxa::syncMasterChannels(bool, QCheckBox *) {}
void ModuleKsxa::syncMasterRange(bool, QComboBox *) {}
void ModuleKsxa::syncMasterVoltageType(bool, QComboBox *) {}
void ModuleKsxa::saveChannelSettings() {}
void ModuleKsxa::restoreChannelSettings() {}
void ModuleKsxa::on_checkBoxChannels_stateChanged(int) {}
void ModuleKsxa::on_comboBoxFrequency_currentIndexChanged(int) {}
void ModuleKsxa::on_comboBoxRange_currentIndexChanged(int) {}
void ModuleKsxa::on_comboBoxVoltageType_currentIndexChanged(int) {}
void ModuleKsxa::on_comboBoxMode_currentIndexChanged(int) {}
void ModuleKsxa::on_checkBoxChX_toggled(bool) {}
void ModuleKsxa::on_comboBoxRangeChX_currentIndexChanged(int) {}
void ModuleKsxa::on_comboBoxVoltageTypeChX_currentIndexChanged(int) {}
