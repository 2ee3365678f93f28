// The program's message box. The panel has no window manager, so nothing
// else would give a dialog a frame or show its title, and a finger needs
// larger buttons than the platform's. Every message box of the program is
// one of these.
#pragma once

#include <QMessageBox>

class QLabel;

class TMessageBox : public QMessageBox
{
    Q_OBJECT

public:
    // Sizes of the frame, in pixels.
    static constexpr int FRAME = 2;
    static constexpr int TITLE_HEIGHT = 44;
    static constexpr int MIN_BUTTON_HEIGHT = 44;

    TMessageBox(Icon icon, const QString &title, const QString &text, StandardButtons buttons = NoButton,
                QWidget *parent = nullptr);

    // A modal box with one OK button.
    static void inform(QWidget *parent, const QString &title, const QString &text, Icon icon = Information);
    // The same for a failure: the critical icon, not the information one.
    static void error(QWidget *parent, const QString &title, const QString &text)
    {
        inform(parent, title, text, Critical);
    }
    // A modal Yes/No question; true when Yes was chosen. No is the default
    // answer. An empty label keeps the standard one.
    static bool ask(QWidget *parent, const QString &title, const QString &text, const QString &yesText = QString(),
                    const QString &noText = QString(), Icon icon = Question);

    // The answer that harms nothing: the one the box starts on, and the one
    // that closing the box gives.
    QAbstractButton *harmlessButton() const;
    // Draws a dialog's own window: white, a grey title band of titleBand
    // pixels from the top with a rule below it, and the dark frame.
    static void paintDialogFrame(QWidget *dialog, int titleBand);
    QLabel *titleLabel() const { return title; }

    // Where the box may lie: the window of its parent, else the main window,
    // else the screen.
    QRect panelRect() const;

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *title = nullptr;
    bool fitting = false;
    // Draws the message label's text with its paths joined, as that label
    // would draw it; the label keeps the text given, which callers read.
    QLabel *unbroken = nullptr;

    // Wide enough for every button's whole label, up to the panel's width;
    // the buttons go one above the other before a label would be cut.
    void fitToPanel();
    // Sets up the drawing of the message with whole paths at the label's
    // width; the height that drawing needs.
    int unbrokenHeight(QLabel *label);
};
