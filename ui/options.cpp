#include "options.h"

#include "ui_options.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

Options::Options(QWidget *parent)
    : QDialog(parent), ui(new Ui::Options), lineEditRecordFolder(nullptr), firstShow(true)
{
    ui->setupUi(this);
    // The recording folder: a row of its own below the display period, made
    // after the form's widgets so that none of theirs changes.
    auto *label = new QLabel(QStringLiteral("Папка записи"), ui->groupBoxView);
    label->setObjectName(QStringLiteral("labelRecordFolder"));
    label->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    lineEditRecordFolder = new QLineEdit(ui->groupBoxView);
    lineEditRecordFolder->setObjectName(QStringLiteral("lineEditRecordFolder"));
    auto *choose = new QPushButton(QStringLiteral("Обзор..."), ui->groupBoxView);
    choose->setObjectName(QStringLiteral("pushButtonRecordFolder"));
    choose->setAutoDefault(false);
    ui->gridLayoutView->addWidget(label, 1, 1);
    ui->gridLayoutView->addWidget(lineEditRecordFolder, 1, 2);
    ui->gridLayoutView->addWidget(choose, 1, 3);
    connect(choose, &QPushButton::clicked, this, &Options::chooseRecordFolder);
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

void Options::setRecordFolder(const QString &folder)
{
    lineEditRecordFolder->setText(folder);
}

QString Options::recordFolder() const
{
    return lineEditRecordFolder->text().trimmed();
}

void Options::chooseRecordFolder()
{
    const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Папка записи"),
                                                             lineEditRecordFolder->text());
    if (!chosen.isEmpty())
        lineEditRecordFolder->setText(chosen);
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
