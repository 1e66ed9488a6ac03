#pragma once

#include "channelblock.h"

#include <QObject>
#include <QPointer>

#include <array>
#include <atomic>
#include <functional>
#include <vector>

class ChannelWindow;
class QWidget;

// At most one channel window per channel. Lives in the GUI thread; only
// wantsBlocks and deliver may be called from other threads.
class ChannelWindows : public QObject
{
    Q_OBJECT
public:
    static constexpr int kChannels = 32;

    explicit ChannelWindows(QObject *parent = nullptr);
    ~ChannelWindows() override;

    // Opens channel's window, or shows and raises the one already there.
    // Returns null for a channel outside 1..32.
    ChannelWindow *open(int channel);
    ChannelWindow *window(int channel) const;
    // Closes every window (the main window is closing).
    void closeAll();

    // Whether a visible window waits for channel's blocks. One atomic load:
    // the display pass asks per channel and must stay as cheap as before
    // when no window is open. Any thread.
    bool wantsBlocks(int channel) const noexcept
    {
        if (channel < 1 || channel > kChannels)
            return false;
        return (openMask_.load(std::memory_order_relaxed) >> (channel - 1)) & 1u;
    }
    // Bit c-1 set while channel c's window is visible. Any thread.
    quint32 openMask() const noexcept { return openMask_.load(std::memory_order_relaxed); }

    // Hands one pass's blocks to the windows with one queued call. Any thread.
    void deliver(std::vector<ChannelBlock> blocks);

signals:
    void opened(int channel);

private:
    void show(const std::vector<ChannelBlock> &blocks);
    void setVisibleBit(int channel, bool visible);

    std::array<QPointer<ChannelWindow>, kChannels> windows_;
    // Visible windows, bit c-1 for channel c; written in the GUI thread only,
    // read by the display pass.
    std::atomic<quint32> openMask_{0};
};

// Opens a channel's window on a double click of its lineEditVoltageChN or
// lineEditFrequencyChN field, if the channel is checked. Install it on the
// fields with installOn (or installEventFilter by hand).
class ChannelOpenFilter : public QObject
{
    Q_OBJECT
public:
    ChannelOpenFilter(ChannelWindows *windows, std::function<bool(int)> isChecked,
                      QObject *parent = nullptr);

    // Channel number from a result field's object name, 0 if it is none.
    static int channelOf(const QString &objectName);
    // Installs the filter on every result field under panel; returns how many.
    int installOn(QWidget *panel);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<ChannelWindows> windows_;
    std::function<bool(int)> isChecked_;
};
