#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Records every log message of the process while it exists, from any thread.
// One at a time; the previous handler comes back when it goes.
class LogCapture
{
public:
    struct Entry
    {
        QtMsgType type;
        QString text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Entry> entries() const;
    // Texts of the messages of exactly this type.
    QStringList texts(QtMsgType type) const;
    // Texts of the messages of this type or more severe (debug never counts).
    QStringList textsAtLeast(QtMsgType type) const;
    void clear();
};
