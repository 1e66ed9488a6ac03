/*
 * Splits UTF-8 CSV bytes into records of fields in one pass. A quoted flag decides whether a
 * quote, a comma or a line end is field content or structure.
 */
#include "csvread.h"

#include <QString>

QList<QStringList> parseCsv(const QByteArray &bytes)
{
    const QString text = QString::fromUtf8(bytes);
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == QLatin1Char('"')) {
                // Inside quotes, a doubled quote stands for one literal quote, and both characters
                // are consumed. A single quote ends the quoting, but any later characters still
                // join the same field.
                if (i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                    field += c;
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            record << field;
            field.clear();
        } else if (c == QLatin1Char('\r') && i + 1 < text.size() &&
                   text[i + 1] == QLatin1Char('\n')) {
            // Only a CR followed by LF ends a record, and both characters are consumed. A lone CR
            // or LF outside quotes falls to the last branch and stays in the field.
            record << field;
            records << record;
            record.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
    }
    // Input that ends with CRLF leaves both empty, so no empty record is added. Input "a," ends as
    // ["a", ""].
    if (!field.isEmpty() || !record.isEmpty())
        records << (record << field); // an unterminated last record
    return records;
}
