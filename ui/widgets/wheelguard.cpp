#include "wheelguard.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QWidget>

WheelGuard::WheelGuard(QObject *parent) : QObject(parent) {}

WheelGuard *WheelGuard::install(QWidget *root)
{
    if (!root)
        return nullptr;
    auto *guardian = new WheelGuard(root);
    QList<QWidget *> selectors;
    if (qobject_cast<QComboBox *>(root) || qobject_cast<QAbstractSpinBox *>(root))
        selectors << root;
    for (QComboBox *combo : root->findChildren<QComboBox *>())
        selectors << combo;
    for (QAbstractSpinBox *spin : root->findChildren<QAbstractSpinBox *>())
        selectors << spin;
    for (QWidget *selector : qAsConst(selectors))
        guardian->guard(selector);
    return guardian;
}

void WheelGuard::guard(QWidget *selector)
{
    if (!selector)
        return;
    // WheelFocus would hand the focus to whatever the wheel passes over.
    selector->setFocusPolicy(Qt::StrongFocus);
    selector->removeEventFilter(this); // at most once per selector
    selector->installEventFilter(this);
}

bool WheelGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Wheel) {
        auto *selector = qobject_cast<QWidget *>(watched);
        if (selector && !selector->hasFocus()) {
            // Ignored and filtered: the selector never sees it, and the
            // application passes it on to the parent.
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
