// The device-selection dialog as the summary opens it, made on a simulated
// board for an image set that lies on one of the board's own drives: a test
// cannot make the dialog inside the board's namespaces, so this program does
// and prints what it offers, one line per device button, for the boot and
// then the system role:
//
//   offered <role> <identity>
//
//   vellix_screens_dialog_host SET_DIR [--picture FILE]
//
// With --picture, the system role's dialog is saved as a PNG at 480x800.
#include "board/boardtype.h"
#include "board/seams.h"
#include "screens/deviceselectdialog.h"
#include "screens/targetdevicebutton.h"

#include <QApplication>
#include <QPixmap>

#include <cstdio>

int main(int argc, char *argv[])
{
    const QByteArray tmpdir = qgetenv("TMPDIR");
    if (!tmpdir.isEmpty()) {
        seam_set_scratch_dir(tmpdir.constData());
        seam_set_log_path((tmpdir + "/vellix-gui.log").constData());
    }
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2)
        return 2;
    const QString setDir = args[1];
    const QString picture = args.size() > 3 && args[2] == QLatin1String("--picture") ? args[3] : QString();
    initBoardType();
    gCurrentBoardInfo = GetBoardType();

    QWidget parent;
    parent.resize(480, 800);
    for (int role : {1, 2}) {
        DeviceSelectDialog dialog(&parent, role, TargetDevice{TargetDevice::NullDevice, "null", ""}, setDir);
        for (const TargetDeviceButton *b : dialog.findChildren<TargetDeviceButton *>())
            printf("offered %d %s\n", role, qPrintable(TargetDeviceButton::identity(b->dev)));
        if (role == 2 && !picture.isEmpty()) {
            dialog.adjustSize();
            dialog.grab().save(picture, "PNG");
        }
    }
    fflush(stdout);
    return 0;
}
