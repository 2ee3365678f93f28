// A stand-in for the installer's console side in tests that need the
// console bridge in a process of its own (one that can be killed, or one
// that keeps running beside the test's own bridge).
//
//   vellix_shell_host [--screen "line|line|..."]
//
// Creates the console bridge, writes the given screen into it, prints
// "ready" and runs until it is killed or its standard input closes.
#include "shell/consoldirozovo.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList screen;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--screen") && i + 1 < args.size())
            screen = args[++i].split(QLatin1Char('|'));
    }

    gConsoldIrozovo = new ConsoldIrozovo(nullptr);
    if (!screen.isEmpty())
        gConsoldIrozovo->displayTextToConsoldIrozovo(screen);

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
    delete gConsoldIrozovo;
    return rc;
}
