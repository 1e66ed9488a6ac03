#pragma once

#include <QByteArray>

// Puts one environment variable back as it was (set, even to an empty text,
// or not set at all) when the guard goes, whatever the test did to it.
class EnvGuard
{
public:
    explicit EnvGuard(const char *name);
    ~EnvGuard();
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

    void set(const QByteArray &value);
    void unset();

private:
    QByteArray m_name;
    bool m_wasSet;
    QByteArray m_value;
};
