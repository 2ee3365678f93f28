// A stand-in for the installer process in tests that need the console
// bridge or the main window in a process of their own (one that can be
// killed, or that runs on a real window system).
//
//   vellix_shell_host [--screen "line|line|..."] [--window]
//
// Creates the console bridge, writes the given screen into it, with
// --window also shows the main window full screen, prints "ready" and runs
// until it is killed or its standard input closes.
#include "shell/consoldirozovo.h"
#include "shell/mainwidget.h"

#include <QApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QStringList screen;
    bool window = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--screen") && i + 1 < args.size())
            screen = args[++i].split(QLatin1Char('|'));
        else if (args[i] == QLatin1String("--window"))
            window = true;
    }

    gConsoldIrozovo = new ConsoldIrozovo(nullptr);
    if (!screen.isEmpty())
        gConsoldIrozovo->displayTextToConsoldIrozovo(screen);

    TMainWidget *mainWidget = nullptr;
    if (window) {
        mainWidget = new TMainWidget(nullptr);
        mainWidget->setWindowFlags(Qt::FramelessWindowHint);
        // Without a window manager full screen is only a wish: take the
        // screen's size as well.
        mainWidget->setGeometry(QGuiApplication::primaryScreen()->geometry());
        mainWidget->showFullScreen();
    }

    // Ends when the test closes our standard input.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buf[256];
        if (read(STDIN_FILENO, buf, sizeof buf) <= 0)
            app.quit();
    });
    QTimer::singleShot(0, &app, [] {
        printf("ready\n");
        fflush(stdout);
    });
    const int rc = app.exec();
    delete mainWidget;
    delete gConsoldIrozovo;
    return rc;
}
