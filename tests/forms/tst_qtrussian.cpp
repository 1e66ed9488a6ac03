// Qt's own texts in Russian: standard buttons of the real options dialog and
// of any button box, and the line edits' context menu. A missing or broken
// translation file is logged and the program goes on in English.

#include "options.h"
#include "qtrussian.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Gives the Cancel button's text, or a fixed marker when the box or its Cancel button is missing,
// so a failed comparison shows a readable value instead of dereferencing null.
QString cancelText(QDialogButtonBox *box)
{
    QPushButton *cancel = box ? box->button(QDialogButtonBox::Cancel) : nullptr;
    return cancel ? cancel->text() : QStringLiteral("(no Cancel button)");
}

QString optionsCancelText()
{
    // A new dialog is built on each call, so the text read reflects whatever translators are
    // installed at that moment.
    Options dialog;
    // If the form has no child named buttonBox, the null pointer reaches cancelText and the marker
    // is returned.
    return cancelText(dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox")));
}

QString plainButtonBoxCancelText()
{
    // A bare button box outside any form shows that the translation reaches every standard button,
    // not only the options dialog.
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    return cancelText(&box);
}

// Texts of the standard context menu of a line edit, without accelerators
// and shortcuts.
QStringList lineEditMenuTexts()
{
    QLineEdit edit(QStringLiteral("123.456"));
    // The caller owns the menu returned by createStandardContextMenu, so the unique_ptr deletes it
    // on return.
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    for (QAction *action : menu->actions()) {
        // Separators are skipped; for the rest the accelerator mark and the shortcut after the tab
        // are cut, so "&Copy\tCtrl+C" becomes "Copy".
        if (!action->isSeparator())
            texts << action->text().remove(QLatin1Char('&')).section(QLatin1Char('\t'), 0, 0);
    }
    return texts;
}

} // namespace

class TestQtRussian : public QObject
{
    Q_OBJECT

private slots:
    void englishBeforeLoading();
    void missingOrBrokenFileKeepsEnglish_data();
    void missingOrBrokenFileKeepsEnglish();
    void loadsFromTheSystemFolder();
    void standardTextsAreRussian_data();
    void standardTextsAreRussian();
};

void TestQtRussian::englishBeforeLoading()
{
    // The starting point the translation changes; if this ever reads Russian
    // the checks below prove nothing.
    QCOMPARE(optionsCancelText(), QStringLiteral("Cancel"));
    QVERIFY(lineEditMenuTexts().contains(QStringLiteral("Copy")));
}

void TestQtRussian::missingOrBrokenFileKeepsEnglish_data()
{
    QTest::addColumn<QByteArray>("fileContent"); // empty: no file at all
    QTest::addColumn<bool>("folderExists");

    QTest::newRow("no such folder") << QByteArray() << false;
    QTest::newRow("folder without the file") << QByteArray() << true;
    QTest::newRow("file that is no translation") << QByteArray("not a qm file\n") << true;
    // Unlike the rows above, this array is non-null with size 0, so an empty file is written.
    QTest::newRow("empty file") << QByteArray("\0", 0) << true;
}

void TestQtRussian::missingOrBrokenFileKeepsEnglish()
{
    QFETCH(QByteArray, fileContent);
    QFETCH(bool, folderExists);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString folder = dir.path();
    if (!folderExists) {
        // A subfolder that is never created, so the path does not exist.
        folder = dir.filePath(QStringLiteral("absent"));
    } else if (!fileContent.isNull()) {
        // A null content means no file is written, leaving the folder empty.
        QFile file(dir.filePath(QStringLiteral("qtbase_ru.qm")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(fileContent);
    }

    // The failed load must log this warning, or the test fails.
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(QStringLiteral("^Не загружен перевод Qt qtbase_ru\\.qm")));
    // Failure returns false and leaves the texts in English; a null application also returns
    // false.
    QVERIFY(!installQtRussian(qApp, folder));
    QCOMPARE(optionsCancelText(), QStringLiteral("Cancel"));
    QVERIFY(!installQtRussian(nullptr, folder));
}

void TestQtRussian::loadsFromTheSystemFolder()
{
    // Checking the file first turns a missing package into a clear message instead of a bare
    // false.
    QVERIFY2(QFile::exists(qtTranslationsPath() + QStringLiteral("/qtbase_ru.qm")),
             "qtbase_ru.qm is missing: scripts/install-deps.sh installs qttranslations5-l10n");
    // Qt Test runs the slots in declaration order, so the translator installed here stays active
    // for standardTextsAreRussian below.
    QVERIFY(installQtRussian(qApp));
}

void TestQtRussian::standardTextsAreRussian_data()
{
    QTest::addColumn<QString>("what");

    QTest::newRow("options dialog Cancel") << QStringLiteral("options");
    QTest::newRow("button box Cancel") << QStringLiteral("box");
    QTest::newRow("line edit context menu") << QStringLiteral("menu");
}

void TestQtRussian::standardTextsAreRussian()
{
    QFETCH(QString, what);

    if (what == QLatin1String("options")) {
        QCOMPARE(optionsCancelText(), QStringLiteral("Отмена"));
    } else if (what == QLatin1String("box")) {
        QCOMPARE(plainButtonBoxCancelText(), QStringLiteral("Отмена"));
    } else {
        const QStringList texts = lineEditMenuTexts();
        QVERIFY2(texts.contains(QStringLiteral("Копировать")), qPrintable(texts.join(", ")));
        // Any English "Copy" left would mean the menu is only partly translated.
        QVERIFY2(!texts.contains(QStringLiteral("Copy")), qPrintable(texts.join(", ")));
    }
}

// QTEST_MAIN creates the QApplication that the widgets and qApp rely on.
QTEST_MAIN(TestQtRussian)
#include "tst_qtrussian.moc"
