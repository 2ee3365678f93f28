// Where the Qt tests of the shell leave their pictures of screen states.
#pragma once

#include <QDir>
#include <QString>
#include <QWidget>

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
