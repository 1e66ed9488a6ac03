#include "options.h"

#include "ui_options.h"

Options::Options(QWidget *parent) : QDialog(parent), ui(new Ui::Options), firstShow(true)
{
    ui->setupUi(this);
    // Verification and multimeter settings have no function in this program.
    ui->groupBoxAutotest->hide();
    ui->groupBoxMultimeter->hide();
}

Options::~Options()
{
    delete ui;
}

void Options::setDisplayPeriodRange(int minimum, int maximum)
{
    ui->spinBoxDisplayPeriod->setMinimum(minimum);
    ui->spinBoxDisplayPeriod->setMaximum(maximum);
}

void Options::setDisplayPeriod(int ms)
{
    ui->spinBoxDisplayPeriod->setValue(ms);
}

int Options::displayPeriod() const
{
    return ui->spinBoxDisplayPeriod->value();
}

void Options::setModuleOptionsEnabled(bool enabled)
{
    ui->widgetModuleOptions->setEnabled(enabled);
}

QWidget *Options::moduleOptionsWidget() const
{
    return ui->widgetModuleOptions;
}

void Options::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (firstShow) {
        firstShow = false;
        // The layout has settled by now (the module panel included); keep
        // that size for good so the dialog cannot be resized.
        setFixedSize(width(), height());
    }
}
