#pragma once

class QWidget;

// End-to-end test access to the running program, compiled only into test
// builds. When the environment variable TRELVO_TEST_HOOK names a local server
// (a QLocalServer name or path), the program listens there in the GUI thread
// and answers one JSON object per line with one JSON object per line:
//   {"cmd":"dump"}                        window title, visible windows, named widgets
//   {"cmd":"click","name":N}              QAbstractButton::click()
//   {"cmd":"select","name":N,"index":i}   QComboBox::setCurrentIndex()
//   {"cmd":"setValue","name":N,"value":v} QSpinBox / QDoubleSpinBox::setValue()
//   {"cmd":"acceptDialog"} / {"cmd":"rejectDialog"}  the active modal dialog
//   {"cmd":"closeMessageBoxes"}           OK on every visible message box
//   {"cmd":"openOptions"}                 clicks pushButtonOptions
//   {"cmd":"close"}                       closes the main window
// Every answer has "ok"; a failure carries "error". Actions run from a
// zero-delay timer after the answer, so a modal dialog they open does not
// stop the hook from answering. Without the variable nothing is done.
// Returns true when the hook listens.
bool installTestHook(QWidget *mainWindow);
