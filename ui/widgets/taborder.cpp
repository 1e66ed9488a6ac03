#include "taborder.h"

#include <QHash>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>

QStringList mainTabOrder()
{
    QStringList names{
        QStringLiteral("pushButtonUpdate"),  QStringLiteral("comboBoxCrate"),
        QStringLiteral("comboBoxSlot"),      QStringLiteral("pushButtonOptions"),
        QStringLiteral("comboBoxFrequency"), QStringLiteral("comboBoxMode"),
        QStringLiteral("comboBoxRange"),     QStringLiteral("comboBoxVoltageType"),
        QStringLiteral("checkBoxChannels"),
    };
    for (int channel = 1; channel <= 32; ++channel) {
        names << QStringLiteral("checkBoxCh%1").arg(channel)
              << QStringLiteral("comboBoxRangeCh%1").arg(channel)
              << QStringLiteral("comboBoxVoltageTypeCh%1").arg(channel);
    }
    return names;
}

QStringList optionsTabOrder()
{
    return {QStringLiteral("spinBoxDisplayPeriod"), QStringLiteral("comboBoxRangeOptions"),
            QStringLiteral("spinBoxAccuracyAC"), QStringLiteral("spinBoxAccuracyDC"),
            QStringLiteral("spinBoxAccuracyFreq")};
}

namespace {

// The window's own widgets by object name: dialogs parented to it (the
// options dialog) have their own focus chains and may reuse names.
QHash<QString, QWidget *> widgetsByName(QWidget *window)
{
    QHash<QString, QWidget *> byName;
    const QList<QWidget *> all = window->findChildren<QWidget *>();
    for (QWidget *widget : all) {
        if (widget->window() == window && !widget->objectName().isEmpty() &&
            !byName.contains(widget->objectName()))
            byName.insert(widget->objectName(), widget);
    }
    return byName;
}

// Links the named widgets one after the other in the focus chain; each one
// moves to just after the one before it. Missing names are skipped, with one
// warning that lists them.
void chain(const QHash<QString, QWidget *> &byName, const QStringList &names)
{
    QWidget *previous = nullptr;
    QStringList missing;
    for (const QString &name : names) {
        QWidget *widget = byName.value(name);
        if (!widget) {
            missing << name;
            continue;
        }
        if (previous)
            QWidget::setTabOrder(previous, widget);
        previous = widget;
    }
    if (!missing.isEmpty()) {
        qWarning("%s", qUtf8Printable(QStringLiteral("Порядок перехода по Tab: нет элементов %1")
                                          .arg(missing.join(QStringLiteral(", ")))));
    }
}

} // namespace

void applyOptionsTabOrder(QWidget *dialog)
{
    if (dialog)
        chain(widgetsByName(dialog), optionsTabOrder());
}

void applyMainTabOrder(QWidget *window)
{
    if (!window)
        return;
    const QHash<QString, QWidget *> byName = widgetsByName(window);

    // The window keeps its page tabs hidden. A tab widget hands Tab focus to
    // its bar; a hidden bar takes it and never gives it back, which traps the
    // focus on the last stop before it.
    for (QTabWidget *tabs : window->findChildren<QTabWidget *>()) {
        if (tabs->window() == window)
            tabs->tabBar()->setFocusPolicy(Qt::NoFocus);
    }

    chain(byName, mainTabOrder());

    // The operator picks the crate first; the window hands this focus on
    // when it becomes active.
    if (QWidget *crate = byName.value(QStringLiteral("comboBoxCrate")))
        crate->setFocus(Qt::OtherFocusReason);
}
