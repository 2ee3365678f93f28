// The installer's window started as the program starts it, then used by
// touch on a simulated board: a tap on the menu, on "Advanced Backup and
// Restore", on the USB drive, on the backup button, on OK under the offered
// file name, and on Finish when the copy is done. A test cannot tap the
// window of another process, so this program holds the window in its own
// process on the board and taps it with synthetic touches of the window
// system; what it sees goes to standard output, one line each:
//
//   touch: <step>            a step done
//   event progress <n>       the backup's progress events, in the order they came
//   event speed <done> <total>
//   event error <message>
//   event finish
//   touch: box <text>        a message box, answered (with --answer)
//   touch: failed <why>      the run stopped (exit status 1)
//   touch: done              every step done
//
//   vellix_backup_touch_host [--start-when FILE] [--pictures DIR] [--then PROGRAM]
//                            [--name FILE] [--answer LABEL]... [--cancel-at N | --hold-at N]
//
// With --start-when, the first tap waits until FILE exists: the test lays
// out the flash first.
// With --pictures, the window is saved in DIR at each state of the page
// (backuppage-board-<state>.png).
// With --then, PROGRAM (the real installer) takes over this process when
// the run succeeded, so the board goes on with the file the backup left.
// With --name, FILE is typed over the offered name.
// With --answer, every message box that comes up is answered with the
// button of that label (the first of the labels given that it has).
// With --cancel-at, Cancel is tapped once the backup reports N percent, and
// the run ends back at the OS list ("touch: cancelled").
// With --hold-at, the run stops tapping at N percent ("touch: holding at N")
// and waits, so that the test can kill it there.
#include "backup/backuprestoremodemainwidget.h"
#include "backup/brprogresswidget.h"
#include "backup/brselectorwidget.h"
#include "backup/onboardflashbackupandrestorethread.h"
#include "board/boardtype.h"
#include "board/log2file.h"
#include "board/seams.h"
#include "board/udiskstatus.h"
#include "board/util.h"
#include "shell/consoldirozovo.h"
#include "board/globals.h"
#include "shell/globals.h"
#include "shell/im.h"
#include "screens/tosselectwidget.h"
#include "shell/mainwidget.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
void say(const QString &line)
{
    printf("%s\n", line.toLocal8Bit().constData());
    fflush(stdout);
}

// The last percent the backup reported.
int lastPercent = -1;

// The backup's events as the main window receives them.
class EventPrinter : public QObject
{
public:
    explicit EventPrinter(QObject *window) : window(window) { window->installEventFilter(this); }
    ~EventPrinter() override { window->removeEventFilter(this); }
    bool finished = false;
    bool failed = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (auto *p = dynamic_cast<OnboardFlashBackupAndRestoreThreadEvent *>(event)) {
            failed = failed || p->isError;
            say(p->isError ? "event error " + p->message : QStringLiteral("event progress %1").arg(p->percent));
            if (!p->isError)
                lastPercent = p->percent;
        } else if (auto *s = dynamic_cast<OnboardFlashBackupAndRestoreSpeedEvent *>(event)) {
            say(QStringLiteral("event speed %1 %2").arg(s->doneBytes).arg(s->totalBytes));
        } else if (dynamic_cast<OnboardFlashBackupAndRestoreFinishThreadEvent *>(event)) {
            finished = true;
            say(QStringLiteral("event finish"));
        }
        return false;
    }

private:
    QObject *window;
};

QString picturesDir;
QString startWhen;
QString typedName;
QStringList answers;
int cancelAt = -1;
int holdAt = -1;

void savePicture(QWidget *window, const QString &state)
{
    if (picturesDir.isEmpty())
        return;
    QCoreApplication::processEvents();
    const QString file = picturesDir + "/backuppage-board-" + state + ".png";
    say(window->grab().save(file) ? "touch: picture " + file : "touch: failed to save " + file);
}

// A tap: press and release in the middle of the widget, or at a point of it.
void tap(QWidget *widget, QPoint at = QPoint())
{
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at);
}

// Any message box that comes up ends the run, unless it is to be answered.
QString openMessageBox()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            return box->text();
    return QString();
}

// Taps the asked button of each message box that comes up, as a finger
// would once the box is there; its text goes to the output first.
void answerBoxes()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (!box || !box->isVisible() || box->property("touchAnswered").toBool())
            continue;
        for (const QString &label : answers) {
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() != label)
                    continue;
                box->setProperty("touchAnswered", true);
                say("touch: box " + box->text());
                tap(button);
                return;
            }
        }
    }
}

// The steps; an empty string when all were done, else what went wrong.
QString drive(TMainWidget *window, EventPrinter &events)
{
    BackupRestoreModeMainWidget *page = window->backupRestoreWidget;
    // The first scan mounts the USB drive and measures it.
    if (!QTest::qWaitFor([] { return gUdiskStatus.mounted && gUdiskStatus.availableKB > 0; }, 60000))
        return QStringLiteral("the USB drive was never mounted and measured");
    say(QStringLiteral("touch: USB drive mounted"));
    if (!startWhen.isEmpty() && !QTest::qWaitFor([] { return QFile::exists(startWhen); }, 60000))
        return startWhen + " never came";

    // The menu button of the OS list opens its menu; the item is tapped
    // while the menu runs.
    // The window may still be on its way to the screen while the drive is
    // measured.
    QWidget *menuButton = nullptr;
    const auto findMenuButton = [&] {
        menuButton = nullptr;
        for (QWidget *w : window->osSelectWidget->findChildren<QWidget *>())
            for (QAction *a : w->actions())
                if (a->text() == QLatin1String("Advanced Backup and Restore"))
                    menuButton = w;
        return menuButton && menuButton->isVisible();
    };
    if (!QTest::qWaitFor(findMenuButton, 60000))
        return QStringLiteral("no menu button offers \"Advanced Backup and Restore\"");
    // Looks for the menu until it is up, as a finger waits for it.
    QString menuItems;
    QTimer picker;
    picker.setInterval(100);
    QObject::connect(&picker, &QTimer::timeout, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        picker.stop();
        for (QAction *a : menu->actions()) {
            menuItems += a->text() + QLatin1Char('|');
            if (a->text() == QLatin1String("Advanced Backup and Restore"))
                tap(menu, menu->actionGeometry(a).center());
        }
        if (menu->isVisible())
            menu->close();
    });
    picker.start();
    tap(menuButton);
    say("touch: menu " + menuItems);
    if (!QTest::qWaitFor([&] { return page->isVisible(); }, 60000))
        return QStringLiteral("the backup page did not open");
    say(QStringLiteral("touch: backup page"));

    BRSelectorWidget *selector = page->selectorWidget;
    tap(selector->usbDiskButton);
    if (!QTest::qWaitFor([&] { return selector->target == 2 && selector->backupButton->isEnabled(); }, 60000))
        return "the USB drive was not taken as the target: " + selector->statusLabel->text();
    say(QStringLiteral("touch: target USB drive"));
    savePicture(window, QStringLiteral("selecting"));

    tap(selector->backupButton);
    QInputDialog *dialog = nullptr;
    if (!QTest::qWaitFor(
            [&] {
                const auto dialogs = page->findChildren<QInputDialog *>();
                dialog = dialogs.isEmpty() ? nullptr : dialogs.back();
                return dialog && dialog->isVisible();
            },
            5000))
        return QStringLiteral("the file name dialog did not open");
    say("touch: name offered " + dialog->textValue());
    savePicture(window, QStringLiteral("naming"));
    if (!typedName.isEmpty())
        dialog->setTextValue(typedName);
    auto *buttons = dialog->findChild<QDialogButtonBox *>();
    QPushButton *ok = buttons ? buttons->button(QDialogButtonBox::Ok) : nullptr;
    if (!ok)
        return QStringLiteral("the file name dialog has no OK button");
    QTimer answerer;
    answerer.setInterval(100);
    QObject::connect(&answerer, &QTimer::timeout, answerBoxes);
    if (!answers.isEmpty())
        answerer.start();
    tap(ok);
    const auto boxInTheWay = [] { return answers.isEmpty() && !openMessageBox().isEmpty(); };
    if (!QTest::qWaitFor([&] { return page->progressWidget->isVisible() || boxInTheWay(); }, 60000) || boxInTheWay())
        return "the backup did not start: " + openMessageBox();
    say(QStringLiteral("touch: backup started"));

    BRProgressWidget *progress = page->progressWidget;
    if (cancelAt >= 0 || holdAt >= 0) {
        const int at = cancelAt >= 0 ? cancelAt : holdAt;
        if (!QTest::qWaitFor([&] { return lastPercent >= at || events.finished || events.failed; }, 240000))
            return QStringLiteral("the backup never reached %1 %").arg(at);
        if (events.finished || events.failed)
            return QStringLiteral("the backup ended before %1 %").arg(at);
        if (holdAt >= 0) {
            say(QStringLiteral("touch: holding at %1").arg(lastPercent));
            for (;;)
                QTest::qWait(1000);
        }
        tap(progress->actionButton);
        if (!QTest::qWaitFor([&] { return !page->isVisible() && window->osSelectWidget->isVisible(); }, 60000))
            return QStringLiteral("Cancel did not return to the OS list");
        say(QStringLiteral("touch: cancelled"));
        return QString();
    }
    bool runningSaved = false;
    const auto ended = [&] {
        if (!runningSaved && !events.finished && progress->progressBar->value() > 0) {
            runningSaved = true;
            savePicture(window, QStringLiteral("running"));
        }
        return events.finished || events.failed;
    };
    if (!QTest::qWaitFor(ended, 240000))
        return QStringLiteral("the backup did not end");
    if (events.failed)
        return "the backup failed: " + progress->messageLabel->text();
    if (!QTest::qWaitFor([&] { return progress->actionButton->text() == QLatin1String("Finish"); }, 60000))
        return "no Finish button after the backup: " + progress->actionButton->text();
    say("touch: page says " + progress->messageLabel->text());
    savePicture(window, QStringLiteral("done"));
    tap(progress->actionButton);
    if (!QTest::qWaitFor([&] { return !page->isVisible() && window->osSelectWidget->isVisible(); }, 60000))
        return QStringLiteral("Finish did not return to the OS list");
    say(QStringLiteral("touch: back at the OS list"));
    return QString();
}
} // namespace

int main(int argc, char *argv[])
{
    // Started as the installer is: its scratch files and log where TMPDIR says.
    const QByteArray tmpdir = qgetenv("TMPDIR");
    if (!tmpdir.isEmpty()) {
        seam_set_scratch_dir(tmpdir.constData());
        seam_set_log_path((tmpdir + "/vellix-gui.log").constData());
    }
    std::string then;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--then")
            then = argv[i + 1];
        else if (std::string(argv[i]) == "--start-when")
            startWhen = QString::fromLocal8Bit(argv[i + 1]);
        else if (std::string(argv[i]) == "--pictures")
            picturesDir = QString::fromLocal8Bit(argv[i + 1]);
        else if (std::string(argv[i]) == "--name")
            typedName = QString::fromLocal8Bit(argv[i + 1]);
        else if (std::string(argv[i]) == "--answer")
            answers << QString::fromLocal8Bit(argv[i + 1]);
        else if (std::string(argv[i]) == "--cancel-at")
            cancelAt = std::atoi(argv[i + 1]);
        else if (std::string(argv[i]) == "--hold-at")
            holdAt = std::atoi(argv[i + 1]);
    }

    int status = 1;
    {
        QApplication app(argc, argv);
        initBoardType();
        gCurrentBoardInfo = GetBoardType();
        gConsoldIrozovo = new ConsoldIrozovo(nullptr);
        gOnboardFlashSize = gCurrentBoardInfo->getOnboardFlashSize();
        Util::getPartitionInfo(gCurrentBoardInfo->getOnboardFlashDevFullName().toLocal8Bit().constData(),
                               gOnboardFlashLabels, gOnboardFlashFSTypes);
        gCurrentOSInOnboardFlash = Util::getCurrntOSInOnboardFlash(gOnboardFlashLabels, gOnboardFlashFSTypes);

        auto *window = new TMainWidget(nullptr);
        gIM = new IMFrame;
        window->setWindowFlags(window->windowFlags() | Qt::FramelessWindowHint);
        window->setGeometry(QGuiApplication::primaryScreen()->geometry());
        window->show();
        {
            EventPrinter events(window);
            QTimer::singleShot(0, &app, [&] {
                const QString why = drive(window, events);
                say(why.isEmpty() ? QStringLiteral("touch: done") : "touch: failed " + why);
                status = why.isEmpty() ? 0 : 1;
                app.quit();
            });
            app.exec();
        }
        delete gConsoldIrozovo;
        gConsoldIrozovo = nullptr;
        delete window;
        delete gIM;
        gIM = nullptr;
    }
    if (status == 0 && !then.empty()) {
        say(QStringLiteral("touch: handing over to ") + QString::fromStdString(then));
        execl(then.c_str(), then.c_str(), static_cast<char *>(nullptr));
        say(QStringLiteral("touch: failed cannot start ") + QString::fromStdString(then));
        return 1;
    }
    return status;
}
