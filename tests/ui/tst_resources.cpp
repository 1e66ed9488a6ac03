// The compiled-in images and the default verification scenario.

#include "trelvoresources.h"

#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <functional>

// Checks the images and the JSON scenario that are compiled in as resources.
class TestResources : public QObject
{
    Q_OBJECT

private slots:
    // Registers the compiled-in resources before any test reads from ":/".
    void initTestCase() { trelvoInitResources(); }
    void imagesLoad_data();
    void imagesLoad();
    void scenarioKeysNameModuleParameters();
};

void TestResources::imagesLoad_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");

    // The bullets are 16x16, the toolbar icons 24x24, and the application icon 64x64.
    for (const char *name : {"bullet_gray", "bullet_green", "bullet_red"})
        QTest::newRow(name) << QStringLiteral(":/icons/%1.png").arg(QLatin1String(name))
                            << QSize(16, 16);
    for (const char *name : {"list_star", "folder_open", "save", "list_add", "add", "remove",
                             "copy", "trashcan_delete"})
        QTest::newRow(name) << QStringLiteral(":/icons/%1.png").arg(QLatin1String(name))
                            << QSize(24, 24);
    QTest::newRow("ksxa") << QStringLiteral(":/icons/ksxa.png") << QSize(64, 64);
}

void TestResources::imagesLoad()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);

    const QImage image(path);
    QVERIFY2(!image.isNull(), qPrintable(path));
    QCOMPARE(image.size(), size);
    // Every image must also carry an alpha channel.
    QVERIFY(image.hasAlphaChannel());
}

// Parses the default scenario and checks every key at any depth: each key must be "<name> =
// <value>" for a known parameter, the value must end in that parameter's unit, and the key's value
// must itself be an object.
void TestResources::scenarioKeysNameModuleParameters()
{
    QFile file(QStringLiteral(":/module_ksxa_test.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QVERIFY(doc.isObject());

    // "<name> = <value> <unit>", the unit belonging to the name.
    const QList<QPair<QString, QString>> parameters{{"Режим", ""},
                                                    {"Частота АЦП", "кГц"},
                                                    {"Частота генератора", "кГц"},
                                                    {"Предел измерений", "В"},
                                                    {"Допустимая γ", "%"},
                                                    {"Значение", "мВ"}};
    int keys = 0;
    // walk is held in a std::function so that the lambda can call itself; keys counts the keys at
    // all depths.
    std::function<void(const QJsonObject &)> walk = [&](const QJsonObject &node) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            ++keys;
            bool known = false;
            for (const auto &p : parameters) {
                const QString prefix = p.first + QStringLiteral(" = ");
                if (!it.key().startsWith(prefix))
                    continue;
                const QString rest = it.key().mid(prefix.size());
                // A name without a unit accepts any non-empty value. With a unit, the rest must
                // end in " <unit>" and be longer than that ending: "100 кГц" has size 7 > 3 + 1,
                // so it passes.
                known = p.second.isEmpty() ? !rest.isEmpty()
                                           : rest.endsWith(QLatin1Char(' ') + p.second) &&
                                                 rest.size() > p.second.size() + 1;
            }
            QVERIFY2(known, qPrintable(it.key()));
            QVERIFY(it.value().isObject());
            walk(it.value().toObject());
        }
    };
    walk(doc.object());
    // Makes sure an empty document cannot pass by default.
    QVERIFY(keys > 0);
    QVERIFY(doc.object().contains(QStringLiteral("Режим = Режим DC")));
}

QTEST_MAIN(TestResources)
#include "tst_resources.moc"
