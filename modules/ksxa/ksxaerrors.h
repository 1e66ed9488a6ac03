#pragma once

#include <QString>

// Texts that come from the module library are in Windows-1251.

// Decodes a library text; with maxBytes >= 0 at most that many bytes are read,
// so a fixed-size descriptor field without its terminator is still safe.
QString ksxaLibraryText(const char *text, int maxBytes = -1);

// The library's message for an error code, decoded.
QString ksxaErrorText(int code);
