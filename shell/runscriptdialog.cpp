#include "shell/runscriptdialog.h"

#include "board/runcmdthread.h"
#include "board/util.h"
#include "screens/fittedlabel.h"
#include "screens/touchscroll.h"
#include "board/globals.h"
#include "shell/messagebox.h"
#include "shell/shellresources.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QSpacerItem>
#include <QVBoxLayout>

RunScriptDialog::RunScriptDialog(const QString &title, const QString &script, const QString &interpreter)
    : QDialog(nullptr), script(script), interpreter(interpreter)
{
    initShellResources();
    setWindowTitle(QStringLiteral("Top"));
    // Without a window manager a frame would never come: the dialog draws
    // its own, and the title label is its title band.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_OpaquePaintEvent);

    // Titles and results are our own texts, but a caller's title may carry
    // anything; it is shown as it stands.
    titleLabel = new FittedLabel(title, this, FittedLabel::ShrinkThenElide);
    QFont titleFont = titleLabel->font();
    titleFont.setPointSize(24);
    titleLabel->setFont(titleFont);
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setFixedHeight(68);

    // Plain text: whatever the script prints is shown, never interpreted.
    logView = new QPlainTextEdit(this);
    logView->setReadOnly(true);
    logView->setStyleSheet(QStringLiteral("background-color:rgb(0,0,0); font-size:11pt; color:rgb(255,255,255);"));
    makeTouchScrollable(logView);

    const QString buttonStyle = Util::readFile(QStringLiteral(":/button_onekeybutton.css"));
    buttonClose = new QPushButton(QStringLiteral("  Close  "), this);
    buttonTop = new QPushButton(QStringLiteral("Scroll To Top"), this);
    buttonButtom = new QPushButton(QStringLiteral("Scroll To Bottom"), this);
    buttonCancel = new QPushButton(QStringLiteral("Cancel"), this);
    for (QPushButton *button : {buttonClose, buttonTop, buttonButtom, buttonCancel}) {
        button->setMaximumWidth(180);
        button->setStyleSheet(buttonStyle);
    }
    // The stop style has no padding of its own: without some, the label
    // runs into the button's edges.
    buttonCancel->setStyleSheet(Util::readFile(QStringLiteral(":/button_stop.css")) +
                                QStringLiteral("QPushButton { padding: 0px 18px; }"));
    buttonCancel->setMinimumHeight(48);
    connect(buttonCancel, &QPushButton::clicked, this, &RunScriptDialog::buttonCancelClicked);
    connect(buttonClose, &QPushButton::clicked, this, &RunScriptDialog::reject);
    connect(buttonTop, &QPushButton::clicked, this, &RunScriptDialog::buttonTopClicked);
    connect(buttonButtom, &QPushButton::clicked, this, &RunScriptDialog::buttonButtomClicked);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(buttonTop);
    buttons->addWidget(buttonButtom);
    buttons->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttons->addWidget(buttonCancel);
    buttons->addWidget(buttonClose);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(FRAME + 9, FRAME, FRAME + 9, FRAME + 9);
    layout->addWidget(titleLabel);
    layout->addWidget(logView);
    layout->addLayout(buttons);

    scrollTimer.setSingleShot(true);
    connect(&scrollTimer, &QTimer::timeout, this, &RunScriptDialog::scrollTimerTimeout);

    cmdThread = new RunCmdThread(interpreter, QStringList() << script, false, OUTPUT_EVENT_TYPE, this, nullptr);
    connect(cmdThread, &QThread::finished, this, &RunScriptDialog::cmdThreadFinishedSlot);

    // Shown only after a failure: a success closes the dialog by itself.
    buttonClose->hide();
    // Shown only while a script that may be stopped runs.
    buttonCancel->hide();
}

RunScriptDialog::~RunScriptDialog()
{
    // The thread posts to this dialog while it runs: it must have ended
    // before the dialog goes. Once finished was handled it deletes itself.
    if (cmdThread) {
        disconnect(cmdThread, nullptr, this, nullptr);
        cmdThread->wait();
        delete cmdThread;
    }
}

int RunScriptDialog::runFullScreen(const QString &title, const QString &script, bool closeAfterFailure)
{
    RunScriptDialog dialog(title, script, QStringLiteral("/bin/bash"));
    dialog.setCloseAfterFailure(closeAfterFailure);
    dialog.setWindowState(Qt::WindowFullScreen);
    // Nothing acts on the full-screen request without a window manager.
    dialog.coverPanel();
    dialog.exec();
    dialog.waitForScript();
    return dialog.retCode;
}

int RunScriptDialog::runStoppable(const QString &title, const QString &script, const Stoppable &stoppable)
{
    RunScriptDialog dialog(title, script, QStringLiteral("/bin/bash"));
    dialog.setStoppable(stoppable.cancelAsked);
    dialog.setCloseAfterFailure(stoppable.closeAfterFailure);
    dialog.setWindowState(Qt::WindowFullScreen);
    dialog.coverPanel();
    if (stoppable.opened)
        stoppable.opened(&dialog);
    // A stop asked for before the loop runs leaves it at once.
    if (!dialog.wasStopped())
        dialog.exec();
    dialog.waitForScript();
    if (stoppable.opened)
        stoppable.opened(nullptr);
    return dialog.retCode;
}

void RunScriptDialog::setStoppable(std::function<void()> asked)
{
    cancelAsked = std::move(asked);
    if (cmdThread && !started)
        cmdThread->setOwnProcessGroup(true);
}

void RunScriptDialog::stopScript(int graceMs)
{
    if (stopRequested || finished)
        return;
    stopRequested = true;
    buttonCancel->setEnabled(false);
    if (started && cmdThread) {
        cmdThread->requestStop(graceMs);
        return;
    }
    // Never started: there is nothing to wait for.
    finished = true;
    QTimer::singleShot(0, this, &RunScriptDialog::autoHide);
}

void RunScriptDialog::buttonCancelClicked()
{
    if (!isScriptRunning() || stopRequested || !cancelAsked)
        return;
    TMessageBox box(QMessageBox::Question, QStringLiteral("Question"), QStringLiteral("Cancel?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Yes"));
    box.button(QMessageBox::No)->setText(QStringLiteral("No"));
    // The script may have ended while the question was open.
    if (box.exec() == QMessageBox::Yes && isScriptRunning() && !stopRequested)
        cancelAsked();
}

void RunScriptDialog::coverPanel()
{
    // Where a full-screen request is honoured it would cover the screen, not
    // the window the dialog belongs to; where it is not, nothing at all.
    setWindowState(windowState() & ~Qt::WindowFullScreen);
    const auto *main = qobject_cast<QWidget *>(gMainWidget.load());
    if (main && main->isVisible())
        setGeometry(main->window()->geometry());
    else if (const QScreen *s = screen())
        setGeometry(s->geometry());
}

bool RunScriptDialog::isScriptRunning() const
{
    return started && !finished;
}

void RunScriptDialog::reject()
{
    if (isScriptRunning())
        return;
    QDialog::reject();
}

void RunScriptDialog::scrollToBottom()
{
    logView->verticalScrollBar()->setValue(logView->verticalScrollBar()->maximum());
}

void RunScriptDialog::scrollTimerTimeout()
{
    scrollToBottom();
}

void RunScriptDialog::doCommand()
{
    if (!cmdThread || stopRequested)
        return;
    logView->clear();
    cmdThread->start(QThread::NormalPriority);
    started = true;
    buttonCancel->setVisible(bool(cancelAsked));
}

void RunScriptDialog::waitForScript()
{
    if (!isScriptRunning() || !cmdThread)
        return;
    // The script is not stopped halfway unless its caller asked for it: a
    // disk left half made is worse than a stop that waits for mkfs.
    cmdThread->wait();
    takeResult();
}

void RunScriptDialog::cmdThreadFinishedSlot()
{
    if (cmdThread)
        takeResult();
}

void RunScriptDialog::takeResult()
{
    RunCmdThread *thread = cmdThread;
    cmdThread = nullptr;
    finished = true;
    buttonCancel->hide();
    disconnect(thread, nullptr, this, nullptr);
    thread->deleteLater();
    scrollToBottom();
    // A stopped script did not do its work, whatever it answered.
    retCode = stopRequested ? RunCmdThread::kNoExitCode : thread->getExitCode();
    if (stopRequested) {
        // The caller stops the whole run: nobody is to be kept waiting.
        QTimer::singleShot(0, this, &RunScriptDialog::autoHide);
        return;
    }
    if (retCode == 0) {
        titleLabel->setText(QStringLiteral("Operation Successfully Completed"));
        buttonClose->setText(QStringLiteral("  Finish  "));
        QTimer::singleShot(500, this, &RunScriptDialog::autoHide);
        return;
    }
    // A failure that closed half a second later could not be read: the
    // error and the log stay until the user closes them.
    titleLabel->setText(QStringLiteral("An Error Occurred (RetCode: %1)").arg(retCode));
    buttonClose->setText(QStringLiteral("  Close  "));
    buttonClose->setMinimumHeight(48);
    buttonClose->show();
    if (closeAfterFailure)
        QTimer::singleShot(500, this, &RunScriptDialog::autoHide);
}

void RunScriptDialog::autoHide()
{
    reject();
}

void RunScriptDialog::buttonTopClicked()
{
    logView->verticalScrollBar()->setValue(logView->verticalScrollBar()->minimum());
}

void RunScriptDialog::buttonButtomClicked()
{
    scrollToBottom();
}

void RunScriptDialog::customEvent(QEvent *event)
{
    if (event->type() != OUTPUT_EVENT_TYPE)
        return;
    // Both channels write to the one line a terminal would show. Within a
    // channel each piece but its last ended with a line feed; its last one
    // stays open: a counter that returns to the start of its line (dd
    // status=progress, a progress bar) goes on drawing over it in the next
    // batch. An empty piece still ends the open line when a line feed came
    // after it: a read may begin with the line feed that ends a counter.
    const auto *batch = static_cast<RunCmdThreadEvent *>(event);
    const qsizetype stdoutPieces = qBound<qsizetype>(0, batch->stdoutPieces, batch->lines.size());
    writeChannel(batch->lines.mid(0, stdoutPieces));
    writeChannel(batch->lines.mid(stdoutPieces));
    scrollTimer.start(1);
}

void RunScriptDialog::writeChannel(const QStringList &pieces)
{
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            openLine.clear();
            shownOpenLine = false;
        }
        openLine.write(pieces.at(i));
        showOpenLine();
    }
}

void RunScriptDialog::showOpenLine()
{
    const QString text = openLine.text().simplified();
    if (!shownOpenLine) {
        if (!text.isEmpty())
            logView->appendPlainText(text);
        shownOpenLine = !text.isEmpty();
        return;
    }
    QTextCursor cursor(logView->document());
    cursor.movePosition(QTextCursor::End);
    if (text.isEmpty()) {
        // Erased: the line goes, with the line end before it.
        cursor.select(QTextCursor::BlockUnderCursor);
        cursor.removeSelectedText();
        shownOpenLine = false;
        return;
    }
    cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText(text);
}

void RunScriptDialog::paintEvent(QPaintEvent *)
{
    // The look of the message boxes, down to the title band.
    TMessageBox::paintDialogFrame(this, titleLabel->geometry().bottom() + 1);
}

void RunScriptDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!started && cmdThread && !cmdThread->isRunning())
        doCommand();
}
