/*
 * Builds a button of fixed size, so that no layout can stretch it.
 */
#include "shell/key.h"

Key::Key(QString text, int width, int height)
{
    setText(text);
    setFixedSize(width, height);
    setFont(QFont(QStringLiteral("helvetica"), 10, QFont::Bold));
    setObjectName(QStringLiteral("KEYBOARD"));
    setFocusPolicy(Qt::NoFocus);
}
