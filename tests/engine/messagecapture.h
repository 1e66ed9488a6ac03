#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Collects the messages logged while it exists (from any thread) and puts
// the previous handler back afterwards. One capture at a time.
class MessageCapture
{
public:
    struct Message
    {
        QtMsgType type;
        QString text;
    };

    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    QList<Message> messages() const;
    // Texts of the messages of this type or more severe (debug is ignored).
    QStringList texts(QtMsgType atLeast) const;
    void clear();

private:
    QtMessageHandler m_previous;
};
