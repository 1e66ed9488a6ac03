/*
 * Converts library C strings to QString, read as Windows-1251, or as Latin-1 if that codec is
 * unavailable.
 */
#include "ksxaerrors.h"

#include "ksxaapi.h"

#include <QByteArray>
#include <QTextCodec>

#include <cstring>

QString ksxaLibraryText(const char *text, int maxBytes)
{
    if (!text)
        return QString();
    // A negative maxBytes means the text is NUL-terminated; otherwise reading stops at maxBytes or
    // the first NUL.
    const int length = maxBytes < 0 ? int(std::strlen(text)) : int(qstrnlen(text, uint(maxBytes)));
    static QTextCodec *const codec = QTextCodec::codecForName("Windows-1251");
    return codec ? codec->toUnicode(text, length) : QString::fromLatin1(text, length);
}

QString ksxaErrorText(int code)
{
    return ksxaLibraryText(KSXA_GetErrorString(code));
}
