// The on-screen keyboard as the program's input method. There is no window
// server to install it in: it follows the application's focus, lays the
// keyboard over the window of the text field that has the focus and types
// into that field. Start-up makes the program's one IMFrame, gIM
// (shell/globals.h), which lives for the whole run.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class Keyboard;
class QSignalMapper;
class QWidget;

class IMFrame : public QObject
{
    Q_OBJECT

public:
    // What happened to the focused widget, as updateHandler is told.
    enum UpdateType { FocusIn = 1, FocusOut = 2, Destroyed = 4 };

    IMFrame();
    ~IMFrame() override;

    void updateHandler(int type);
    void showKeyboard(bool show);

    // The keyboard widget; it never belongs to a window longer than that
    // window has a focused text field.
    Keyboard *keyboard() const { return keyboardWidget; }
    bool capsOn() const { return capitals; }
    bool symbolsOn() const { return symbols; }

    // Takes text typed on the keyboard: letters, digits, signs and the blank.
    static bool isTextField(const QWidget *widget);

private slots:
    void sendContent(const QString &text);
    void setShift();
    void setChaNum();
    void hideKeyboard();
    void focusChanged(QWidget *old, QWidget *now);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Keyboard *keyboardWidget;
    QSignalMapper *mapper;
    bool capitals = false;
    bool symbols = false;
    QPointer<QWidget> host; // the window the keyboard lies over now

    void setMapping();
    void setConnect();
    void showMainLabels();
    void placeKeyboard();
    void attachTo(QWidget *window);
    void leaveWindow();
    void sendKey(int key);
};
