#pragma once

#include <QDialog>

namespace Ui {
class Options;
}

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

protected:
    void showEvent(QShowEvent *event) override;

private:
    Ui::Options *ui;
    bool firstShow;
};
