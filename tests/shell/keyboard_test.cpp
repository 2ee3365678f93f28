/*
 * Drives the on-screen keyboard with real focus changes and mouse clicks, and checks the fields'
 * text, the key labels and where the keyboard lies. The fixture gives each test its own IMFrame
 * and the keyboard that frame hands out; focusing an editable field in an active window brings the
 * keyboard up as a child of that window. Taps then go to the focused field, so the order is window
 * active, focus, tap. Because a window deletes its children, the tests that let a window go also
 * check that the keyboard got out first.
 */
#include "shell/im.h"
#include "shell/key.h"
#include "shell/keyboard.h"
#include "tests/support/qt_support.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace
{
// A dialog with two text fields, a read-only one and an OK button, as the
// file-name prompt of the backup page has.
struct PromptDialog {
    // The other widgets are children of the dialog, so it must be declared first, and deleting it
    // deletes them all. The struct has no destructor: each test ends the dialog itself and must
    // not touch the fields afterwards.
    QDialog *dialog = new QDialog;
    QLineEdit *name = new QLineEdit(dialog);
    QLineEdit *other = new QLineEdit(dialog);
    QLineEdit *readOnly = new QLineEdit(dialog);
    QPushButton *ok = new QPushButton(QStringLiteral("OK"), dialog);

    PromptDialog()
    {
        readOnly->setReadOnly(true);
        auto *layout = new QVBoxLayout(dialog);
        for (QWidget *w : {static_cast<QWidget *>(name), static_cast<QWidget *>(other),
                           static_cast<QWidget *>(readOnly), static_cast<QWidget *>(ok)})
            layout->addWidget(w);
        layout->addStretch();
        // Enter in a line edit reaches the dialog's default button, so with this a DONE tap ends
        // in accept().
        ok->setDefault(true);
        QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
        dialog->resize(800, 480);
        dialog->show();
        dialog->activateWindow();
        // A field gets the real focus only in an active window. This is EXPECT because ASSERT
        // cannot be used in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
    }
};

class KeyboardTest : public ::testing::Test
{
protected:
    IMFrame im;
    // Read from im, so im must stay declared before it.
    Keyboard *kb = im.keyboard();

    // A real mouse click on the key, as a finger on the panel gives.
    void tap(Key *key) { QTest::mouseClick(key, Qt::LeftButton); }
    // Finds a main key by the label it shows now, in either case, so "V" matches "v" too, while
    // "2" is found only with the symbols on. With no match the test fails but still gets a key, so
    // the caller has no null to click.
    Key *key(const QString &label) const
    {
        for (Key *k : kb->mainKeys)
            if (k->text().compare(label, Qt::CaseInsensitive) == 0)
                return k;
        ADD_FAILURE() << "no key " << label.toStdString();
        return kb->mainKeys.first();
    }
    void focus(QWidget *w)
    {
        w->setFocus(Qt::OtherFocusReason);
        QApplication::processEvents();
    }
};
} // namespace

TEST_F(KeyboardTest, TypesIntoTheFocusedFieldAndEntersWithDone)
{
    EXPECT_FALSE(kb->isVisible());
    PromptDialog p;
    // Turns null if the keyboard is destroyed, which kb, a plain pointer, cannot tell.
    QPointer<Keyboard> keyboard = kb;
    focus(p.name);
    ASSERT_TRUE(kb->isVisible());
    EXPECT_EQ(kb->parentWidget(), p.dialog);
    // The keyboard is 280 high, so in a window of 480 its top is at 480 - 280 = 200.
    EXPECT_EQ(kb->geometry(), QRect(0, 200, 800, 280));
    EXPECT_TRUE(testsupport::savePicture(p.dialog, QStringLiteral("keyboard-letters")));

    // Each step taps keys and shows what the field holds afterwards.
    const struct {
        QStringList taps;
        QString text;
    } steps[] = {
        {{"V", "E", "L"}, "vel"},
        {{"CAPS", "L", "I"}, "velLI"},
        {{"CAPS", "X"}, "velLIx"},
        {{"SPACE", ",", "."}, "velLIx ,."},
        {{"DEL", "DEL"}, "velLIx "},
        // Symbols: digits, the ampersand label and the former CAPS key.
        {{"CAPS", ".?123", "2", "0", "&&", "@"}, "velLIx 20&@"},
        // Back to letters: capitals are off again.
        {{"abc", "Q"}, "velLIx 20&@q"},
    };
    for (const auto &s : steps) {
        for (const QString &t : s.taps) {
            // CAPS and "@" are one key under two labels, as are ".?123" and "abc" below.
            if (t == "CAPS" || t == "@")
                tap(kb->capsKey);
            else if (t == "DEL")
                tap(kb->delKey);
            else if (t == "SPACE")
                tap(kb->spaceKey);
            else if (t == ",")
                tap(kb->commaKey);
            else if (t == ".")
                tap(kb->dotKey);
            else if (t == ".?123" || t == "abc") {
                tap(kb->chaNumKey);
                if (t == ".?123") {
                    EXPECT_TRUE(im.symbolsOn());
                    EXPECT_EQ(kb->capsKey->text(), QStringLiteral("@"));
                    EXPECT_TRUE(testsupport::savePicture(p.dialog, QStringLiteral("keyboard-symbols")));
                }
                // Changing the layout in either direction drops capitals: the sixth step turns
                // them on right before ".?123", and the seventh still types a small "q".
                EXPECT_FALSE(im.capsOn());
            } else
                tap(key(t));
        }
        EXPECT_EQ(p.name->text(), s.text) << s.taps.join(' ').toStdString();
        // Every main key shows what a tap on it types.
        for (int i = 0; i < kb->mainKeys.size(); ++i) {
            // The main keys and both label tables share one order, so index i means the same key
            // in all three.
            const QString typed = im.symbolsOn() ? Keyboard::number[i]
                                  : im.capsOn()  ? Keyboard::english[i]
                                                 : Keyboard::english[i].toLower();
            EXPECT_EQ(kb->mainKeys[i]->text(), typed) << s.taps.join(' ').toStdString();
        }
        if (im.capsOn())
            testsupport::savePicture(p.dialog, QStringLiteral("keyboard-capitals"));
        // A tap must leave the focus in the field, or the next one would have nowhere to type.
        EXPECT_TRUE(p.name->hasFocus());
        EXPECT_TRUE(kb->isVisible());
    }
    EXPECT_EQ(kb->chaNumKey->text(), QStringLiteral(".?123"));
    EXPECT_EQ(kb->capsKey->text(), QStringLiteral("CAPS"));

    // DONE is Enter for the field, which the dialog takes to close.
    QSignalSpy entered(p.name, &QLineEdit::returnPressed);
    // One tap sets off the whole chain: returnPressed from the field, the default button's click,
    // accept(), the dialog hiding and the keyboard hiding with it.
    tap(kb->doneKey);
    EXPECT_EQ(entered.count(), 1);
    EXPECT_EQ(p.dialog->result(), QDialog::Accepted);
    EXPECT_FALSE(p.dialog->isVisible());
    EXPECT_FALSE(kb->isVisible());
    // The keyboard was this dialog's child, so it survives the delete only if it left its parent
    // before.
    delete p.dialog;
    ASSERT_FALSE(keyboard.isNull());
    EXPECT_EQ(kb->parentWidget(), nullptr);
}

// Only an editable field brings the keyboard up; the button and the read-only field send it away.
// The last move goes back to the second field, so the tap must land there and leave the first
// empty.
TEST_F(KeyboardTest, FollowsTheFocus)
{
    PromptDialog p;
    const struct {
        QWidget *to;
        bool shown;
    } moves[] = {
        {p.name, true}, {p.other, true}, {p.ok, false}, {p.readOnly, false}, {p.other, true},
    };
    for (const auto &m : moves) {
        focus(m.to);
        EXPECT_EQ(kb->isVisible(), m.shown) << m.to->metaObject()->className();
    }
    tap(key("A"));
    EXPECT_EQ(p.other->text(), QStringLiteral("a"));
    EXPECT_EQ(p.name->text(), QString());
    // Hides the keyboard on request although the field still has the focus.
    im.showKeyboard(false);
    EXPECT_FALSE(kb->isVisible());
    delete p.dialog;
}

// However the dialog goes while its field has the focus, the keyboard
// stays alive and can serve the next window.
TEST_F(KeyboardTest, SurvivesTheDialogGoing)
{
    QPointer<Keyboard> keyboard = kb;
    const struct {
        const char *how;
        void (*end)(QDialog *);
    } ways[] = {
        {"rejected then deleted",
         [](QDialog *d) {
             d->reject();
             delete d;
         }},
        {"deleted while shown", [](QDialog *d) { delete d; }},
        {"deleted later",
         [](QDialog *d) {
             d->deleteLater();
             // processEvents() does not carry out deferred deletes, so they are sent here by hand;
             // the null receiver means those of all objects.
             QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
         }},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.how);
        PromptDialog p;
        focus(p.name);
        ASSERT_TRUE(kb->isVisible());
        w.end(p.dialog);
        QApplication::processEvents();
        // Checked before kb is used again, since kb would dangle if the dialog had taken the
        // keyboard with it.
        ASSERT_FALSE(keyboard.isNull());
        EXPECT_FALSE(kb->isVisible());
    }
    PromptDialog next;
    focus(next.name);
    EXPECT_EQ(kb->parentWidget(), next.dialog);
    tap(key("Z"));
    EXPECT_EQ(next.name->text(), QStringLiteral("z"));
    delete next.dialog;
}

// The keyboard lies over the window's bottom, as wide as the window up to
// its full width, unless the field being typed into is there.
TEST_F(KeyboardTest, FitsTheWindowAndLeavesTheFieldInSight)
{
    // The width is the window's, up to 800, and centred: in 1024 the left edge is (1024 - 800) / 2
    // = 112. At the bottom of an 800x480 window the keyboard covers 200 to 480, so a field at 400
    // sends it to the top. In 1024x600 it starts at 320, below a field that ends at 250 + 40 =
    // 290, and stays at the bottom.
    const struct {
        QSize window;
        int fieldTop;
        QRect keyboard;
    } cases[] = {
        {{800, 480}, 50, {0, 200, 800, 280}},     {{800, 480}, 400, {0, 0, 800, 280}},
        {{480, 800}, 100, {0, 520, 480, 280}},    {{480, 800}, 700, {0, 0, 480, 280}},
        {{1024, 600}, 250, {112, 320, 800, 280}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.window.width() << "x" << c.window.height() << " field at " << c.fieldTop);
        // A local, destroyed at the end of the round with the keyboard still up on it; the next
        // round needs the keyboard to have outlived it.
        QDialog window;
        auto *field = new QLineEdit(&window);
        field->setGeometry(10, c.fieldTop, 300, 40);
        window.resize(c.window);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        focus(field);
        ASSERT_TRUE(kb->isVisible());
        EXPECT_EQ(kb->geometry(), c.keyboard);
        // Key positions are mapped into the keyboard's own coordinates, so a key cut off in the
        // 480 wide window shows up here.
        for (Key *k : kb->findChildren<Key *>())
            EXPECT_TRUE(kb->rect().contains(QRect(k->mapTo(kb, QPoint(0, 0)), k->size()))) << k->text().toStdString();
    }
}
