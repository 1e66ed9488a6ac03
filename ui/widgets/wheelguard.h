#pragma once

#include <QObject>

class QWidget;

// Keeps a selector from changing under a mouse wheel that merely passes over
// it: the wheel acts only on the selector that has the keyboard focus, and no
// longer gives it that focus. Other wheel events go on to the parent (a
// scroll area still scrolls).
class WheelGuard : public QObject
{
    Q_OBJECT
public:
    explicit WheelGuard(QObject *parent = nullptr);

    // Guards every combo box and spin box under root (root included) that
    // exists now; widgets created later need guard(). The guard is a child
    // of root. GUI thread.
    static WheelGuard *install(QWidget *root);

    // Guards one selector: StrongFocus policy and the wheel filter.
    void guard(QWidget *selector);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
