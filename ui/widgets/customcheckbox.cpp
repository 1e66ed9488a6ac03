/*
 * Tristate check box whose clicks move only between checked and unchecked.
 */
#include "customcheckbox.h"

#include <QVariant>

namespace Ui {

CustomCheckBox::CustomCheckBox(QWidget *parent) : QCheckBox(parent)
{
    setProperty("tristate", true);
}

void CustomCheckBox::nextCheckState()
{
    setCheckState(checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

} // namespace Ui
