/*
 * Turns scenario JSON into a Scenario with strict checking: a key not on a level's list is an
 * error unless it starts with "_", and every value is checked for type and range. Parser walks
 * root, then each crate, then each slot, then its channels and faults. Every step returns false at
 * the first problem and its callers return at once, so only the first error message survives.
 * parseScenario fills a local Scenario and copies it out only on success, so *out is untouched on
 * failure. loadScenarioFile adds a size limit and the file name, and defaultScenarioJson reads the
 * built-in copy from the Qt resources.
 */
#include "scenario.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>

// Q_INIT_RESOURCE must be expanded outside any namespace, which is why this helper sits at file
// scope and ksxsim code calls it.
static void initSimResources()
{
    Q_INIT_RESOURCE(ksxsim);
}

namespace ksxsim {

namespace {

class Parser
{
public:
    // Holds "<key path>: <problem>" for the first failure. It stays empty on success.
    QString error;

    // Keeps the first message only, so outer callers that fail in turn cannot overwrite the
    // precise one. It always returns false, so callers can write `return fail(...)`.
    bool fail(const QString &key, const QString &what)
    {
        if (error.isEmpty())
            error = key + QStringLiteral(": ") + what;
        return false;
    }

    static QString typeName(const QJsonValue &v)
    {
        switch (v.type()) {
        case QJsonValue::Null:
            return QStringLiteral("null");
        case QJsonValue::Bool:
            return QStringLiteral("a boolean");
        case QJsonValue::Double:
            return QStringLiteral("a number");
        case QJsonValue::String:
            return QStringLiteral("a string");
        case QJsonValue::Array:
            return QStringLiteral("an array");
        case QJsonValue::Object:
            return QStringLiteral("an object");
        default:
            return QStringLiteral("undefined");
        }
    }

    // Keys starting with "_" are comments; anything else not listed is a typo.
    bool onlyKeys(const QJsonObject &o, const QString &path, const QStringList &allowed)
    {
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (!it.key().startsWith(QLatin1Char('_')) && !allowed.contains(it.key()))
                return fail(join(path, it.key()), QStringLiteral("unknown key (allowed: %1)")
                                                      .arg(allowed.join(QStringLiteral(", "))));
        }
        return true;
    }

    // Builds dotted key paths. For example, join("crates[0]", "serial") gives "crates[0].serial",
    // and an empty path gives the bare key at the root.
    static QString join(const QString &path, const QString &key)
    {
        return path.isEmpty() ? key : path + QLatin1Char('.') + key;
    }

    // JSON numbers arrive as doubles, so a value counts as an integer only when it is finite and
    // has no fraction. 3.5 fails, while 1e3 passes as 1000. Both bounds are inclusive. An absent
    // optional key returns true without writing *out, so the caller's default stands.
    bool integer(const QJsonObject &o, const QString &path, const QString &key, qint64 lo,
                 qint64 hi, qint64 *out, bool required)
    {
        const QJsonValue v = o.value(key);
        const QString k = join(path, key);
        if (v.isUndefined()) {
            if (required)
                return fail(k, QStringLiteral("missing"));
            return true;
        }
        const double d = v.toDouble();
        if (!v.isDouble() || !std::isfinite(d) || std::floor(d) != d)
            return fail(k, QStringLiteral("must be an integer, got %1").arg(describe(v)));
        if (d < double(lo) || d > double(hi))
            return fail(
                k, QStringLiteral("must be %1..%2, got %3").arg(lo).arg(hi).arg(d, 0, 'g', 17));
        *out = qint64(d);
        return true;
    }

    // Absent keys keep the caller's default. Callers pass -HUGE_VAL as lo to allow any finite
    // value, or 0 to forbid negatives, which is why the range message speaks of negatives only.
    bool number(const QJsonObject &o, const QString &path, const QString &key, double lo,
                double *out)
    {
        const QJsonValue v = o.value(key);
        const QString k = join(path, key);
        if (v.isUndefined())
            return true;
        if (!v.isDouble() || !std::isfinite(v.toDouble()))
            return fail(k, QStringLiteral("must be a number, got %1").arg(describe(v)));
        if (v.toDouble() < lo)
            return fail(k, QStringLiteral("must not be negative, got %1").arg(v.toDouble()));
        *out = v.toDouble();
        return true;
    }

    // maxBytes counts UTF-8 bytes, not characters, so a name with multi-byte characters hits the
    // limit sooner. The limits used by callers (15 and 23) equal the protocol's
    // kMaxModuleNameBytes and kMaxModuleSerialBytes. An empty string is accepted.
    bool text(const QJsonObject &o, const QString &path, const QString &key, int maxBytes,
              std::string *out, bool required)
    {
        const QJsonValue v = o.value(key);
        const QString k = join(path, key);
        if (v.isUndefined()) {
            if (required)
                return fail(k, QStringLiteral("missing"));
            return true;
        }
        if (!v.isString())
            return fail(k, QStringLiteral("must be a string, got %1").arg(describe(v)));
        const QByteArray utf8 = v.toString().toUtf8();
        if (utf8.size() > maxBytes)
            return fail(k, QStringLiteral("longer than %1 bytes").arg(maxBytes));
        if (utf8.contains('\0'))
            return fail(k, QStringLiteral("must not contain a zero character"));
        *out = utf8.toStdString();
        return true;
    }

    // Quotes strings and cuts them to 40 characters so error messages stay short. Numbers are
    // printed with 17 significant digits.
    static QString describe(const QJsonValue &v)
    {
        if (v.isString())
            return QStringLiteral("\"%1\"").arg(v.toString().left(40));
        if (v.isDouble())
            return QString::number(v.toDouble(), 'g', 17);
        return typeName(v);
    }

    bool object(const QJsonValue &v, const QString &key, QJsonObject *out)
    {
        if (!v.isObject())
            return fail(key, QStringLiteral("must be an object, got %1").arg(describe(v)));
        *out = v.toObject();
        return true;
    }

    // Keys must be "1" to "32" with no leading zero, so "01" and "33" are rejected. Key n fills
    // channels[n-1], which generate() indexes by physical channel. Fields not given keep their
    // zero defaults. dc, amplitude and phase may be any finite value, while frequency and noise
    // must be 0 or more.
    bool channels(const QJsonObject &o, const QString &path, SlotInfo *slot)
    {
        static const QRegularExpression channelKey(QStringLiteral("^([1-9]|[12][0-9]|3[0-2])$"));
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it.key().startsWith(QLatin1Char('_')))
                continue;
            // Quotes the key in the path, giving for example crates[0].slots[1].channels."3".
            const QString k = path + QStringLiteral(".\"") + it.key() + QLatin1Char('"');
            if (!channelKey.match(it.key()).hasMatch())
                return fail(k, QStringLiteral("channel keys are \"1\" to \"32\""));
            QJsonObject c;
            if (!object(it.value(), k, &c))
                return false;
            ChannelSignal &s = slot->channels[size_t(it.key().toInt() - 1)];
            if (!onlyKeys(c, k,
                          {QStringLiteral("dc"), QStringLiteral("amplitude"),
                           QStringLiteral("frequency"), QStringLiteral("phase"),
                           QStringLiteral("noise")}) ||
                !number(c, k, QStringLiteral("dc"), -HUGE_VAL, &s.dc) ||
                !number(c, k, QStringLiteral("amplitude"), -HUGE_VAL, &s.amplitude) ||
                !number(c, k, QStringLiteral("frequency"), 0, &s.frequency) ||
                !number(c, k, QStringLiteral("phase"), -HUGE_VAL, &s.phase) ||
                !number(c, k, QStringLiteral("noise"), 0, &s.noise))
                return false;
        }
        return true;
    }

    bool faults(const QJsonObject &o, const QString &path, SlotFaults *f)
    {
        // One table drives both the list of allowed keys and the reads, so a new fault field needs
        // only one entry here. `every` selects a lower bound of 0 instead of allowing negatives.
        struct Code
        {
            const char *key;
            int *field;
            bool every; // a count or a time: not negative
        };
        const Code codes[] = {
            {"open", &f->open, false},
            {"config", &f->config, false},
            {"close", &f->close, false},
            {"setAdc", &f->setAdc, false},
            {"start", &f->start, false},
            {"stop", &f->stop, false},
            {"recvErrorEvery", &f->recvErrorEvery, true},
            {"shortFrameEvery", &f->shortFrameEvery, true},
            {"badDataEvery", &f->badDataEvery, true},
            {"stallAfterMs", &f->stallAfterMs, true},
            {"stallForMs", &f->stallForMs, true},
            {"replyDelayMs", &f->replyDelayMs, true},
        };
        QStringList keys;
        for (const Code &c : codes)
            keys << QLatin1String(c.key);
        if (!onlyKeys(o, path, keys))
            return false;
        for (const Code &c : codes) {
            qint64 v = 0;
            // Error codes go back to callers as ints and KSXA_Recv negates them.
            const qint64 lo = c.every ? 0 : -2147483647;
            if (!integer(o, path, QLatin1String(c.key), lo, 2147483647, &v, false))
                return false;
            *c.field = int(v);
        }
        // One without the other is a scenario that does not say what it means.
        if ((f->stallAfterMs > 0) != (f->stallForMs > 0))
            return fail(
                join(path, QLatin1String(f->stallAfterMs > 0 ? "stallForMs" : "stallAfterMs")),
                QStringLiteral("stallAfterMs and stallForMs go together, both above 0"));
        return true;
    }

    // "1.2" gives 0x0102. "256.0", "1" and "1.2.3" are rejected. Each part may have up to three
    // digits before the range check.
    static bool firmware(const QString &s, std::uint16_t *out)
    {
        static const QRegularExpression re(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})$"));
        const auto m = re.match(s);
        if (!m.hasMatch())
            return false;
        const int major = m.captured(1).toInt(), minor = m.captured(2).toInt();
        if (major > 255 || minor > 255)
            return false;
        *out = std::uint16_t(major << 8 | minor);
        return true;
    }

    // slot (1..16) and type (1..65535) are required. The entry's slot number, not its position in
    // the array, picks the table entry, so the list may come in any order, and a second entry for
    // the same number is an error.
    bool slot(const QJsonObject &o, const QString &path, CrateInfo *crate)
    {
        if (!onlyKeys(o, path,
                      {QStringLiteral("slot"), QStringLiteral("type"), QStringLiteral("name"),
                       QStringLiteral("serial"), QStringLiteral("firmware"),
                       QStringLiteral("channels"), QStringLiteral("faults")}))
            return false;
        qint64 number = 0, type = 0;
        if (!integer(o, path, QStringLiteral("slot"), 1, 16, &number, true) ||
            !integer(o, path, QStringLiteral("type"), 1, 65535, &type, true))
            return false;
        SlotInfo &s = crate->slotTable[size_t(number - 1)];
        if (s.present)
            return fail(join(path, QStringLiteral("slot")),
                        QStringLiteral("slot %1 is listed twice").arg(number));
        s.present = true;
        s.type = std::uint16_t(type);
        // The type-based name is only a default: a "name" key read next replaces it.
        s.name = type == 2827 ? "KSXA" : "";
        if (!text(o, path, QStringLiteral("name"), 15, &s.name, false) ||
            !text(o, path, QStringLiteral("serial"), 23, &s.serial, false))
            return false;
        const QJsonValue fw = o.value(QStringLiteral("firmware"));
        // Without a firmware key the SlotInfo default 0x0100 stays.
        if (!fw.isUndefined() && (!fw.isString() || !firmware(fw.toString(), &s.firmware)))
            return fail(
                join(path, QStringLiteral("firmware")),
                QStringLiteral("must be a string \"major.minor\" with each part 0..255, got %1")
                    .arg(describe(fw)));
        const QJsonValue ch = o.value(QStringLiteral("channels"));
        if (!ch.isUndefined()) {
            QJsonObject co;
            if (!object(ch, join(path, QStringLiteral("channels")), &co) ||
                !channels(co, join(path, QStringLiteral("channels")), &s))
                return false;
        }
        const QJsonValue fa = o.value(QStringLiteral("faults"));
        if (!fa.isUndefined()) {
            QJsonObject fo;
            if (!object(fa, join(path, QStringLiteral("faults")), &fo) ||
                !faults(fo, join(path, QStringLiteral("faults")), &s.faults))
                return false;
        }
        return true;
    }

    bool crate(const QJsonObject &o, const QString &path, CrateInfo *c)
    {
        if (!onlyKeys(
                o, path,
                {QStringLiteral("serial"), QStringLiteral("open"), QStringLiteral("slots")}) ||
            !text(o, path, QStringLiteral("serial"), 15, &c->serial, true))
            return false;
        // Only a JSON boolean is accepted. toBool(true) makes an absent key mean the crate can be
        // opened.
        const QJsonValue open = o.value(QStringLiteral("open"));
        if (!open.isUndefined() && !open.isBool())
            return fail(join(path, QStringLiteral("open")),
                        QStringLiteral("must be true or false, got %1").arg(describe(open)));
        c->open = open.toBool(true);
        const QJsonValue slotList = o.value(QStringLiteral("slots"));
        if (slotList.isUndefined())
            return true;
        const QString sk = join(path, QStringLiteral("slots"));
        if (!slotList.isArray())
            return fail(sk, QStringLiteral("must be an array, got %1").arg(describe(slotList)));
        const QJsonArray a = slotList.toArray();
        // More than 16 entries is refused here. Duplicate slot numbers within 16 entries are
        // caught in slot().
        if (a.size() > 16)
            return fail(sk, QStringLiteral("a crate has 16 slots, got %1 entries").arg(a.size()));
        for (int i = 0; i < a.size(); ++i) {
            const QString k = sk + QStringLiteral("[%1]").arg(i);
            QJsonObject so;
            if (!object(a.at(i), k, &so) || !slot(so, k, c))
                return false;
        }
        return true;
    }

    bool root(const QJsonObject &o, Scenario *s)
    {
        if (!onlyKeys(
                o, QString(),
                {QStringLiteral("seed"), QStringLiteral("replyDelayMs"), QStringLiteral("crates")}))
            return false;
        // The seed may go up to 2^53, the largest range in which a JSON double holds every integer
        // exactly. The defaults are seed 1 and no delay.
        qint64 seed = 1, delay = 0;
        if (!integer(o, QString(), QStringLiteral("seed"), 0, (qint64(1) << 53), &seed, false) ||
            !integer(o, QString(), QStringLiteral("replyDelayMs"), 0, 2147483647, &delay, false))
            return false;
        s->seed = std::uint64_t(seed);
        s->replyDelayMs = int(delay);
        const QJsonValue crates = o.value(QStringLiteral("crates"));
        if (crates.isUndefined())
            return true;
        if (!crates.isArray())
            return fail(QStringLiteral("crates"),
                        QStringLiteral("must be an array, got %1").arg(describe(crates)));
        const QJsonArray a = crates.toArray();
        if (a.size() > 16)
            return fail(QStringLiteral("crates"),
                        QStringLiteral("at most 16 crates, got %1").arg(a.size()));
        for (int i = 0; i < a.size(); ++i) {
            const QString k = QStringLiteral("crates[%1]").arg(i);
            QJsonObject co;
            CrateInfo c;
            if (!object(a.at(i), k, &co) || !crate(co, k, &c))
                return false;
            // A crate whose serial repeats an earlier one is refused. An empty serial passes
            // text() and may repeat, but the service's crateBySerial never matches an empty
            // serial, so such a crate cannot be opened.
            for (const CrateInfo &other : s->crates) {
                if (!c.serial.empty() && other.serial == c.serial)
                    return fail(k + QStringLiteral(".serial"),
                                QStringLiteral("serial \"%1\" is used by an earlier crate")
                                    .arg(QString::fromStdString(c.serial)));
            }
            s->crates.push_back(c);
        }
        return true;
    }
};

} // namespace

// Syntax errors report the byte offset from QJsonParseError. A top level that is an array or a
// scalar is refused before Parser runs.
bool parseScenario(const QByteArray &json, Scenario *out, QString *error)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (pe.error != QJsonParseError::NoError) {
        *error = QStringLiteral("(document): not valid JSON at offset %1: %2")
                     .arg(pe.offset)
                     .arg(pe.errorString());
        return false;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("(document): the top level must be an object");
        return false;
    }
    Parser p;
    Scenario s;
    if (!p.root(doc.object(), &s)) {
        *error = p.error;
        return false;
    }
    *out = s;
    return true;
}

bool loadScenarioFile(const QString &path, Scenario *out, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot read: %2").arg(path, f.errorString());
        return false;
    }
    // A scenario is a few kilobytes; refuse anything that is plainly not one.
    constexpr qint64 maxBytes = 16 * 1024 * 1024;
    if (f.size() > maxBytes) {
        *error = QStringLiteral("%1: larger than %2 bytes").arg(path).arg(maxBytes);
        return false;
    }
    // Reading at most one byte past the limit bounds memory even when size() reported less than
    // the real length.
    const QByteArray data = f.read(maxBytes + 1);
    QString e;
    if (!parseScenario(data, out, &e)) {
        *error = path + QStringLiteral(": ") + e;
        return false;
    }
    return true;
}

// Returns an empty array when the resource cannot be opened. parseScenario then fails with a JSON
// error, and --print-default-scenario writes nothing.
QByteArray defaultScenarioJson()
{
    initSimResources();
    QFile f(QStringLiteral(":/ksxsim/default.json"));
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

} // namespace ksxsim
