// A full-screen dialog that runs one script on a command thread, shows its
// output as it comes and then its result. After success it closes itself;
// after a failure it stays with the error until the user closes it. There is
// no window manager on the panel: it covers the main window and draws its
// own frame and title band, like the message boxes.
#pragma once

#include "board/runcmdthread.h"
#include "shell/terminaltext.h"

#include <QDialog>
#include <QEvent>
#include <QString>
#include <QTimer>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class RunScriptDialog : public QDialog
{
    Q_OBJECT

public:
    // Output batches of the command thread reach the dialog as events of this
    // type; they never meet the LCD events of the same number, which go to
    // the main window.
    static constexpr QEvent::Type OUTPUT_EVENT_TYPE = static_cast<QEvent::Type>(1102);

    RunScriptDialog(const QString &title, const QString &script, const QString &interpreter);
    ~RunScriptDialog() override;

    // How a caller follows a script that may be stopped before its end.
    struct Stoppable {
        // Told of the open dialog before its script starts, and of null once
        // the dialog has closed; the caller may stopScript() in between.
        std::function<void(RunScriptDialog *)> opened;
        // Cancel answered Yes on the dialog: the caller decides, and stops
        // the script through stopScript().
        std::function<void()> cancelAsked;
        // A failure closes the dialog by itself too (nobody is there to
        // close it in an unattended run).
        bool closeAfterFailure = false;
    };

    // Runs a bash script in a full-screen dialog until it has ended (and,
    // after a failure, the user has closed it, unless closeAfterFailure:
    // nobody may be at the touch screen to do so); its exit code.
    static int runFullScreen(const QString &title, const QString &script, bool closeAfterFailure = false);
    // The same for a script that can be stopped: it runs in a process group
    // of its own, and Cancel is offered while it runs.
    static int runStoppable(const QString &title, const QString &script, const Stoppable &stoppable);

    // Before the dialog is shown: the script runs in its own process group
    // and a Cancel button is offered while it runs; Cancel answered Yes
    // calls cancelAsked.
    void setStoppable(std::function<void()> cancelAsked);
    // Ends the script early: its process group is asked to end, then killed
    // after graceMs. The dialog closes itself once the script has ended (a
    // script not yet started never starts). Its result is then a failure.
    void stopScript(int graceMs);
    bool wasStopped() const { return stopRequested; }
    // A failure closes the dialog by itself, as a success does.
    void setCloseAfterFailure(bool close) { closeAfterFailure = close; }

    // Exit code of the script once it has ended; 0 means it succeeded.
    // Until then, and for a script that was killed or never started, there
    // is none: an error.
    int retCode = RunCmdThread::kNoExitCode;

    // The dialog's loop can end while the script still runs (a stop of the
    // program ends every loop): waits for the script's end and takes its
    // result, so that a caller never reads one the script has not given.
    void waitForScript();

    // The script is running: the dialog stays open until it ends.
    bool isScriptRunning() const;
    // The button that closes the dialog after a failure.
    QPushButton *closeButton() const { return buttonClose; }
    // The button that stops a stoppable script while it runs.
    QPushButton *cancelButton() const { return buttonCancel; }
    // Over the main window when it is shown, else over the whole screen.
    void coverPanel();

    // Width of the frame and height of the title band, in pixels.
    static constexpr int FRAME = 2;

public slots:
    // Refused while the script runs, so that the command thread never posts
    // to a dialog that has gone.
    void reject() override;

private slots:
    void scrollTimerTimeout();
    void doCommand();
    void cmdThreadFinishedSlot();
    void autoHide();
    void buttonTopClicked();
    void buttonButtomClicked();
    void buttonCancelClicked();

protected:
    void customEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *titleLabel;
    QPlainTextEdit *logView;
    QPushButton *buttonTop;
    QPushButton *buttonButtom;
    QPushButton *buttonClose;
    QPushButton *buttonCancel;
    QString script;
    QTimer scrollTimer;
    RunCmdThread *cmdThread;
    bool started = false;
    bool finished = false;
    bool stopRequested = false;
    bool closeAfterFailure = false;
    std::function<void()> cancelAsked;
    QString interpreter;
    // The line the script is still drawing (no line feed yet), as it shows
    // now; shownOpenLine: the log's last line is that line.
    TerminalLine openLine;
    bool shownOpenLine = false;

    void scrollToBottom();
    // One channel's pieces of a batch, each but the first after a line feed.
    void writeChannel(const QStringList &pieces);
    // Puts the open line's text in the log, over its earlier state.
    void showOpenLine();
    void takeResult();
};
