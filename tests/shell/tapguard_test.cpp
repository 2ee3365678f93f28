// A double tap on a control that takes its screen away: the second tap,
// which began on that screen, does nothing on the screen that follows,
// however the program is late to it; a tap of its own there acts.
#include "shell/tapguard.h"

#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

TEST(TapGuard, TheSecondTapOfADoubleTapThatLeftItsScreenDoesNotActOnTheNext)
{
    QWidget window;
    window.resize(300, 300);
    QWidget leaving(&window), next(&window);
    leaving.setGeometry(0, 0, 300, 300);
    next.setGeometry(0, 0, 300, 300);
    next.hide();
    QPushButton finish(QStringLiteral("Finish"), &leaving);
    QPushButton set(QStringLiteral("A set"), &next);
    finish.setGeometry(50, 100, 200, 60);
    set.setGeometry(0, 90, 300, 80);
    int finished = 0, opened = 0;
    QObject::connect(&finish, &QPushButton::clicked, [&] {
        ++finished;
        leaving.hide();
        next.show();
    });
    QObject::connect(&set, &QPushButton::clicked, [&] { ++opened; });
    TapGuard guard;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QWindow *w = window.windowHandle();
    const QPoint onFinish(150, 130);

    QTest::mouseDClick(w, Qt::LeftButton, {}, onFinish);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(next.isVisible());
    EXPECT_EQ(opened, 0) << "the second tap acted on the next screen";

    // Later, a tap of its own on the next screen.
    QTest::mouseClick(w, Qt::LeftButton, {}, onFinish);
    EXPECT_EQ(opened, 1);
    // At once, but elsewhere on the next screen: a tap of its own.
    next.hide();
    leaving.show();
    QTest::mouseClick(w, Qt::LeftButton, {}, onFinish);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(20, 100), 1);
    EXPECT_EQ(opened, 2);
    // A double tap on a control that stays is two taps.
    QTest::mouseDClick(w, Qt::LeftButton, {}, onFinish);
    EXPECT_EQ(opened, 4);
}
