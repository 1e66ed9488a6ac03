#pragma once

#include <QString>
#include <QtGlobal>

class QObject;
class QTextCodec;

// The program log: every message of every thread becomes one line
// "[yyyy.MM.dd hh:mm:ss:zzz X] text" in "trelvo.log" in the current working
// directory (Windows-1251) and on stderr. Debug messages and warnings that
// begin with "setGeometry" are dropped. A log larger than 1 MiB is moved into
// the first free "trelvo-N.log.zip" before the next line is written. Critical
// messages are also handed to the main window's popupError(QString) slot.
void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// The window whose popupError(QString) slot receives every critical message
// by a queued call. Null (nothing forwarded) until set.
void setMainWindowForLog(QObject *window);
// Stops the forwarding. When it returns, no thread is still posting to the
// old window, so the window may be destroyed.
void clearMainWindowForLog();
QObject *mainWindowForLog();

// Sets up the process's 8-bit codecs; call right after the application
// object is created, before anything is logged. On Windows the locale codec
// becomes Windows-1251. Elsewhere Qt also encodes file names with the locale
// codec, so it stays as the system set it (UTF-8), and the log is written in
// Windows-1251 through its own codec instead.
void setupTextCodecs();

// The codec of the log file: Windows-1251, or the locale codec when this Qt
// lacks Windows-1251.
QTextCodec *logFileCodec();

namespace ProgramLog {
// A log file larger than this (in bytes) is archived before the next line.
constexpr qint64 rotateAbove = 1048575;
} // namespace ProgramLog
