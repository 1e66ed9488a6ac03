#pragma once

#include <QDialog>

namespace Ui {
class Options;
}

class QLineEdit;
class QShowEvent;

// The "Настройки" dialog: the display period and a container for the module's
// own options panel. It keeps no settings itself; the main window puts the
// values in before running it and takes them out when it is accepted.
class Options : public QDialog
{
    Q_OBJECT
public:
    explicit Options(QWidget *parent = nullptr);
    ~Options() override;

    void setDisplayPeriodRange(int minimum, int maximum);
    // Values outside the range are clamped by the spin box.
    void setDisplayPeriod(int ms);
    int displayPeriod() const;
    void setModuleOptionsEnabled(bool enabled);
    QWidget *moduleOptionsWidget() const;
    // The folder recordings go to, as the operator typed it.
    void setRecordFolder(const QString &folder);
    QString recordFolder() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void chooseRecordFolder();

    Ui::Options *ui;
    QLineEdit *lineEditRecordFolder;
    bool firstShow;
};
