#pragma once

#include <QCheckBox>

namespace Ui {

// Three-state check box whose partial state is reachable only by program: a
// click on a checked box unchecks it, any other click checks it.
class CustomCheckBox : public QCheckBox
{
    Q_OBJECT
public:
    explicit CustomCheckBox(QWidget *parent = nullptr);

protected:
    void nextCheckState() override;
};

} // namespace Ui
