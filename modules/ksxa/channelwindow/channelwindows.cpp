/*
 * Keeps at most one ChannelWindow per channel 1..32, in a QPointer array. A window is created on
 * first open and deleted by Qt when it is closed. The visible windows are mirrored in an atomic
 * bitmask that the display pass reads from its own thread. Blocks built on another thread arrive
 * through deliver, which queues one call into this object's thread; there, show routes each block
 * to its channel's window. ChannelOpenFilter ties double clicks on the panel's result fields to
 * open.
 */
#include "channelwindows.h"
#include "channelwindow.h"

#include <QEvent>
#include <QLineEdit>
#include <QRegularExpression>
#include <QWidget>

ChannelWindows::ChannelWindows(QObject *parent) : QObject(parent) {}

// The windows have no parent, so they are deleted here. Slots whose window was already closed hold
// null, and deleting null does nothing.
ChannelWindows::~ChannelWindows()
{
    for (auto &w : windows_)
        delete w.data();
}

ChannelWindow *ChannelWindows::open(int channel)
{
    if (channel < 1 || channel > kChannels)
        return nullptr;
    // A QPointer turns null once its window is destroyed, which is how a reopened channel gets a
    // new window.
    QPointer<ChannelWindow> &slot = windows_[size_t(channel - 1)];
    if (!slot) {
        auto *w = new ChannelWindow(channel);
        // A closed window is gone: reopening starts statistics and trend afresh.
        w->setAttribute(Qt::WA_DeleteOnClose);
        connect(w, &ChannelWindow::visibilityChanged, this, &ChannelWindows::setVisibleBit);
        // Clears the bit on destruction as well, so the mask never keeps a bit for a window that
        // is gone.
        connect(w, &QObject::destroyed, this, [this, channel] { setVisibleBit(channel, false); });
        slot = w;
    }
    slot->show();
    if (slot->isMinimized())
        slot->showNormal();
    slot->raise();
    slot->activateWindow();
    // Emitted on every call, including for a window that already existed.
    emit opened(channel);
    return slot;
}

ChannelWindow *ChannelWindows::window(int channel) const
{
    if (channel < 1 || channel > kChannels)
        return nullptr;
    return windows_[size_t(channel - 1)];
}

// With WA_DeleteOnClose each closed window is deleted afterwards, and its hide and destroyed
// signals clear its bit.
void ChannelWindows::closeAll()
{
    for (auto &w : windows_) {
        if (w)
            w->close();
    }
}

// An empty batch queues nothing. The blocks are moved into the lambda, which runs in this object's
// thread.
void ChannelWindows::deliver(std::vector<ChannelBlock> blocks)
{
    if (blocks.empty())
        return;
    // Dropped by Qt if this object is gone before the call runs.
    QMetaObject::invokeMethod(
        this, [this, blocks = std::move(blocks)] { show(blocks); }, Qt::QueuedConnection);
}

// Blocks for channels without a window are dropped here; showBlock itself skips hidden windows.
void ChannelWindows::show(const std::vector<ChannelBlock> &blocks)
{
    for (const ChannelBlock &b : blocks) {
        if (ChannelWindow *w = window(b.channel))
            w->showBlock(b);
    }
}

void ChannelWindows::setVisibleBit(int channel, bool visible)
{
    if (channel < 1 || channel > kChannels)
        return;
    // Channel 5 maps to bit 0x10. Relaxed order is enough because readers use only the bit itself.
    const quint32 bit = 1u << (channel - 1);
    if (visible)
        openMask_.fetch_or(bit, std::memory_order_relaxed);
    else
        openMask_.fetch_and(~bit, std::memory_order_relaxed);
}

ChannelOpenFilter::ChannelOpenFilter(ChannelWindows *windows, std::function<bool(int)> isChecked,
                                     QObject *parent)
    : QObject(parent), windows_(windows), isChecked_(std::move(isChecked))
{
}

// The pattern accepts 1..99 with no leading zero, and the check below rejects anything above 32.
// So "lineEditVoltageCh7" gives 7, while "lineEditFrequencyCh33" and "lineEditVoltageCh07" give 0.
int ChannelOpenFilter::channelOf(const QString &objectName)
{
    static const QRegularExpression pattern(
        QStringLiteral("^lineEdit(?:Voltage|Frequency)Ch([1-9][0-9]?)$"));
    const QRegularExpressionMatch m = pattern.match(objectName);
    if (!m.hasMatch())
        return 0;
    const int channel = m.captured(1).toInt();
    return channel <= ChannelWindows::kChannels ? channel : 0;
}

int ChannelOpenFilter::installOn(QWidget *panel)
{
    if (!panel)
        return 0;
    int installed = 0;
    // findChildren searches recursively, so fields in nested layouts or group boxes are found too.
    for (QLineEdit *field : panel->findChildren<QLineEdit *>()) {
        if (channelOf(field->objectName()) > 0) {
            field->installEventFilter(this);
            ++installed;
        }
    }
    return installed;
}

bool ChannelOpenFilter::eventFilter(QObject *watched, QEvent *event)
{
    // windows_ is a QPointer, and isChecked_ may be empty; either case leaves the click to the
    // field alone.
    if (event->type() == QEvent::MouseButtonDblClick && windows_) {
        const int channel = channelOf(watched->objectName());
        if (channel > 0 && isChecked_ && isChecked_(channel))
            windows_->open(channel);
    }
    // The field still gets its double click (word selection).
    return QObject::eventFilter(watched, event);
}
