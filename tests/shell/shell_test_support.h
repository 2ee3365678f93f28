// Helpers of the Qt tests of the shell: pictures of screen states, and
// texts printed readably when an expectation fails.
#pragma once

#include <QDir>
#include <QString>
#include <QWidget>
#include <ostream>

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace testsupport
{
// Saves the widget as <build>/pictures/<name>.png; true when it was written.
inline bool savePicture(QWidget *widget, const QString &name)
{
    const QString dir = QStringLiteral(VELLIX_BINARY_DIR "/pictures");
    QDir().mkpath(dir);
    return widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}
} // namespace testsupport
