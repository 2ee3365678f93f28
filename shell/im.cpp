#include "shell/im.h"

#include "shell/key.h"
#include "shell/keyboard.h"
#include "shell/shellresources.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QSignalMapper>
#include <QWidget>

IMFrame::IMFrame()
{
    initShellResources();
    keyboardWidget = new Keyboard;
    mapper = new QSignalMapper(this);
    connect(mapper, &QSignalMapper::mappedString, this, &IMFrame::sendContent);
    capitals = false;
    symbols = false;
    showMainLabels();
    setMapping();
    setConnect();
    connect(qApp, &QApplication::focusChanged, this, &IMFrame::focusChanged);
}

IMFrame::~IMFrame()
{
    leaveWindow();
    delete keyboardWidget;
}

bool IMFrame::isTextField(const QWidget *widget)
{
    // Read-only fields switch input methods off for themselves.
    return widget && widget->testAttribute(Qt::WA_InputMethodEnabled) &&
           widget->inputMethodQuery(Qt::ImEnabled).toBool();
}

void IMFrame::setMapping()
{
    // The table's texts, whatever case the labels show: sendContent decides
    // the case of a letter by the capitals flag.
    const QStringList &texts = symbols ? Keyboard::number : Keyboard::english;
    for (int i = 0; i < keyboardWidget->mainKeys.size(); ++i)
        mapper->setMapping(keyboardWidget->mainKeys[i], texts[i]);
    mapper->setMapping(keyboardWidget->capsKey, keyboardWidget->capsKey->text());
    mapper->setMapping(keyboardWidget->delKey, keyboardWidget->delKey->text());
    mapper->setMapping(keyboardWidget->doneKey, keyboardWidget->doneKey->text());
    mapper->setMapping(keyboardWidget->commaKey, QStringLiteral(","));
    mapper->setMapping(keyboardWidget->dotKey, QStringLiteral("."));
    mapper->setMapping(keyboardWidget->spaceKey, QStringLiteral(" "));
}

void IMFrame::setConnect()
{
    QList<Key *> mapped = keyboardWidget->mainKeys;
    mapped << keyboardWidget->capsKey << keyboardWidget->delKey << keyboardWidget->commaKey << keyboardWidget->dotKey
           << keyboardWidget->spaceKey << keyboardWidget->doneKey;
    for (Key *key : mapped)
        connect(key, &Key::clicked, mapper, qOverload<>(&QSignalMapper::map));
    connect(keyboardWidget->chaNumKey, &Key::clicked, this, &IMFrame::setChaNum);
}

void IMFrame::updateHandler(int type)
{
    switch (type) {
    case FocusIn:
        showKeyboard(true);
        break;
    case FocusOut:
    case Destroyed:
        showKeyboard(false);
        break;
    default:
        break;
    }
}

void IMFrame::showKeyboard(bool show)
{
    if (show) {
        placeKeyboard();
        keyboardWidget->show();
        keyboardWidget->raise();
    } else {
        keyboardWidget->hide();
    }
}

void IMFrame::hideKeyboard()
{
    showKeyboard(false);
}

void IMFrame::placeKeyboard()
{
    // On the 800 by 480 screen the keyboard takes the bottom 280 lines; over
    // a window it takes the window's bottom, centred, and never more than
    // the window's width.
    if (!host) {
        keyboardWidget->fitToWidth(Keyboard::WIDTH);
        keyboardWidget->setGeometry(0, 200, Keyboard::WIDTH, Keyboard::HEIGHT);
        return;
    }
    const int width = Keyboard::widthFor(host->width());
    keyboardWidget->fitToWidth(width);
    QRect place((host->width() - width) / 2, host->height() - Keyboard::HEIGHT, width, Keyboard::HEIGHT);
    // The field being typed into stays in sight: over a field low in the
    // window the keyboard goes to the window's top.
    const QWidget *field = QApplication::focusWidget();
    if (field && host->isAncestorOf(field)) {
        const QRect fieldRect(field->mapTo(host.data(), QPoint(0, 0)), field->size());
        const QRect top = place.translated(0, -place.top());
        if (place.intersects(fieldRect) && !top.intersects(fieldRect))
            place = top;
    }
    keyboardWidget->setGeometry(place);
}

void IMFrame::attachTo(QWidget *window)
{
    if (host == window)
        return;
    leaveWindow();
    host = window;
    host->installEventFilter(this);
    keyboardWidget->setParent(host, Qt::Widget);
}

void IMFrame::leaveWindow()
{
    keyboardWidget->hide();
    if (host)
        host->removeEventFilter(this);
    host = nullptr;
    // Back to a window of its own, hidden: whatever happens to the window it
    // served, the keyboard is not among the children that go with it.
    if (keyboardWidget->parentWidget())
        keyboardWidget->setParent(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
}

void IMFrame::focusChanged(QWidget *, QWidget *now)
{
    if (isTextField(now)) {
        attachTo(now->window());
        updateHandler(FocusIn);
    } else {
        updateHandler(FocusOut);
        leaveWindow();
    }
}

bool IMFrame::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == host) {
        switch (event->type()) {
        case QEvent::Resize:
            if (keyboardWidget->isVisible())
                placeKeyboard();
            break;
        case QEvent::Hide:
        case QEvent::Close:
        case QEvent::DeferredDelete:
            leaveWindow();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void IMFrame::sendKey(int key)
{
    QWidget *target = QApplication::focusWidget();
    if (!target)
        return;
    // Only the press, as a key on the panel has no release to report.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
}

void IMFrame::sendContent(const QString &text)
{
    if (text == QLatin1String("DONE")) {
        sendKey(Qt::Key_Enter);
        hideKeyboard();
    } else if (text == QLatin1String("DEL")) {
        sendKey(Qt::Key_Backspace);
    } else if (text == QLatin1String("CAPS")) {
        setShift();
    } else {
        QString commit = text == QLatin1String("&&") ? QStringLiteral("&") : text;
        if (!capitals)
            commit = commit.toLower();
        QWidget *target = QApplication::focusWidget();
        if (!target)
            return;
        QInputMethodEvent event;
        event.setCommitString(commit);
        QApplication::sendEvent(target, &event);
    }
}

void IMFrame::setShift()
{
    capitals = !capitals;
    keyboardWidget->capsKey->setIcon(QIcon(capitals ? QStringLiteral(":/on.png") : QStringLiteral(":/off.png")));
    showMainLabels();
}

void IMFrame::showMainLabels()
{
    // A letter key shows the case that a tap types; the small light of the
    // CAPS key alone is easily missed.
    const QStringList &texts = symbols ? Keyboard::number : Keyboard::english;
    for (int i = 0; i < keyboardWidget->mainKeys.size(); ++i)
        keyboardWidget->mainKeys[i]->setText(symbols || capitals ? texts[i] : texts[i].toLower());
}

void IMFrame::setChaNum()
{
    capitals = false;
    symbols = !symbols;
    placeKeyboard();
    Keyboard *k = keyboardWidget;
    if (symbols) {
        k->chaNumKey->setText(QStringLiteral("abc"));
        k->capsKey->setText(QStringLiteral("@"));
        k->capsKey->setIcon(QIcon());
    } else {
        k->chaNumKey->setText(QStringLiteral(".?123"));
        k->capsKey->setText(QStringLiteral("CAPS"));
        k->capsKey->setIcon(QIcon(QStringLiteral(":/off.png")));
    }
    showMainLabels();
    setMapping();
}
