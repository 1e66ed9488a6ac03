#pragma once

#include <QStringList>

class QWidget;

// Object names of the main window's keyboard stops, in Tab order: the top row,
// then the module's settings box and "Все каналы", then the channel rows 1..32
// (check box, range, type). After the last one Tab comes back to the first.
QStringList mainTabOrder();

// Puts the main window's widgets into mainTabOrder() and gives the crate
// selector the first focus. The module's panels are built onto the window's
// hosts at run time, so this runs after they exist (after createControls);
// the forms alone cannot link across them. A name that is not found is
// skipped with a warning. GUI thread.
void applyMainTabOrder(QWidget *window);

// Object names of the options dialog's keyboard stops before its OK and
// Cancel buttons: the display period, then the module's precision panel.
QStringList optionsTabOrder();

// Puts the module's precision panel, built into the dialog at run time and
// so last in its focus chain, between the display period and the buttons.
// Runs after createControls. GUI thread.
void applyOptionsTabOrder(QWidget *dialog);
