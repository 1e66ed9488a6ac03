#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>

// Reads a CSV file's bytes as RFC 4180 records, independently of the writer
// under test: quoted fields with doubled quotes, commas and line breaks
// inside quotes; records end with CRLF.
QList<QStringList> parseCsv(const QByteArray &bytes);
