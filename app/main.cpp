#include "mainwindow.h"
#include "programlog.h"
#include "qtrussian.h"

#include <QApplication>

#ifdef TRELVO_TEST_HOOK
#include "testhook.h"
#endif

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    setupTextCodecs();
    // From here on every message of every thread goes to the program log.
    qInstallMessageHandler(logMessageHandler);
    // Qt's own texts (standard buttons, context menus) in Russian like the
    // rest; after the handler, so that a missing file is logged.
    installQtRussian(&app);
    QCoreApplication::setOrganizationName(QStringLiteral("TARKEL"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("tarkel.example"));
    QCoreApplication::setApplicationName(QStringLiteral("KSXA"));

    int result = 0;
    {
        MainWindow mainWindow;
        mainWindow.show();
        // Only now: a critical message during construction is logged but raises no box.
        setMainWindowForLog(&mainWindow);
#ifdef TRELVO_TEST_HOOK
        installTestHook(&mainWindow);
#endif
        result = app.exec();
        // Before the window goes: no thread may post to it any more.
        clearMainWindowForLog();
    }
    return result;
}
