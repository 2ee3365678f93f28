// Draws the program's pictures at build time, so that every icon is our own
// and the source tree carries no binary files. Usage: icongen <output-dir>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <cstring>
#include <functional>

namespace
{

using Draw = std::function<void(QPainter &, int)>;

// One picture to write: name is the file name without its extension, size the side of the square
// image in pixels. The draw function gets that side as s and places everything in fractions of it.
struct Icon {
    const char *name;
    int size;
    Draw draw;
};

// Splits 0xRRGGBB into an opaque colour: 0xf9a825 becomes red 249, green 168, blue 37.
QColor rgb(unsigned v)
{
    return QColor((v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

// A round tile in one colour with a short word on it: the OS pictures.
Draw tile(unsigned colour, const char *word)
{
    // The drawing runs later, from main, so the arguments are captured by value. Of word only the
    // pointer is copied: it must outlive the table, as the string literals passed there do.
    return [=](QPainter &p, int s) {
        p.setPen(Qt::NoPen);
        p.setBrush(rgb(colour));
        p.drawRoundedRect(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88), s * 0.18, s * 0.18);
        QFont f("DejaVu Sans");
        f.setBold(true);
        // Three letters need a smaller font to fit the tile: at 128 pixels "WRT" gets 30 pixels
        // and "LX" 51.
        f.setPixelSize(int(s * (strlen(word) > 2 ? 0.24 : 0.4)));
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRect(0, 0, s, s), Qt::AlignCenter, QString::fromLatin1(word));
    };
}

// A device outline: a body with a smaller part on top (connector or slot).
Draw device(unsigned colour, double bodyW, double bodyH, double plugW, const char *word)
{
    return [=](QPainter &p, int s) {
        p.setPen(QPen(rgb(colour), s * 0.05));
        p.setBrush(Qt::NoBrush);
        // The body is centred across and always ends at 0.95 of the height, so a taller one grows
        // upwards. With bodyH 0.62 its top is at 0.33, and the plug takes 0.19 to 0.33 above it.
        const QRectF body((s - s * bodyW) / 2, s * (0.95 - bodyH), s * bodyW, s * bodyH);
        p.drawRoundedRect(body, s * 0.06, s * 0.06);
        // A plugW of 0 stands for a device without a connector.
        if (plugW > 0)
            p.drawRect(QRectF((s - s * plugW) / 2, body.top() - s * 0.14, s * plugW, s * 0.14));
        QFont f("DejaVu Sans");
        f.setBold(true);
        f.setPixelSize(int(s * 0.16));
        p.setFont(f);
        p.setPen(rgb(colour));
        p.drawText(body.toRect(), Qt::AlignCenter, QString::fromLatin1(word));
    };
}

void menuLines(QPainter &p, int s)
{
    p.setPen(Qt::NoPen);
    p.setBrush(rgb(0x424242));
    // The bars start at 0.27, 0.47 and 0.67 of the height, and the last ends at 0.75.
    for (int i = 0; i < 3; ++i)
        p.drawRoundedRect(QRectF(s * 0.2, s * (0.27 + i * 0.2), s * 0.6, s * 0.08), s * 0.04, s * 0.04);
}

// An open arrow head through three points (in parts of the size).
Draw chevron(unsigned colour, QPointF from, QPointF tip, QPointF to)
{
    // No brush is set: a new painter has none, so the open path is stroked and its inside stays
    // empty.
    return [=](QPainter &p, int s) {
        p.setPen(QPen(rgb(colour), s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath path;
        path.moveTo(from * s);
        path.lineTo(tip * s);
        path.lineTo(to * s);
        p.drawPath(path);
    };
}

void star(QPainter &p, int s)
{
    // The automatic-install mark: a yellow disc with a play triangle.
    p.setPen(Qt::NoPen);
    p.setBrush(rgb(0xf9a825));
    p.drawEllipse(QRectF(0, 0, s, s));
    p.setBrush(Qt::white);
    QPolygonF tri;
    // The corners average to about 0.5 both ways, which keeps the triangle visually centred in the
    // disc.
    tri << QPointF(s * 0.38, s * 0.27) << QPointF(s * 0.75, s * 0.5) << QPointF(s * 0.38, s * 0.73);
    p.drawPolygon(tri);
}

// Also the filled centre of selectMark. It changes the painter's pen and brush, so a caller draws
// whatever needs its own before calling it.
void dot(QPainter &p, int s)
{
    p.setPen(Qt::NoPen);
    p.setBrush(rgb(0x22975c));
    p.drawEllipse(QRectF(s * 0.3, s * 0.3, s * 0.4, s * 0.4));
}

Draw selectMark(bool selected)
{
    return [=](QPainter &p, int s) {
        p.setPen(QPen(rgb(selected ? 0x22975c : 0x9e9e9e), s * 0.08));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
        if (selected)
            dot(p, s);
    };
}

Draw toggle(bool on)
{
    return [=](QPainter &p, int s) {
        const QRectF track(s * 0.05, s * 0.3, s * 0.9, s * 0.4);
        p.setPen(Qt::NoPen);
        p.setBrush(rgb(on ? 0x22975c : 0xbdbdbd));
        p.drawRoundedRect(track, s * 0.2, s * 0.2);
        p.setBrush(Qt::white);
        // The knob spans 0.09 to 0.41 when off and 0.57 to 0.89 when on, both within the track's
        // 0.05 to 0.95.
        const double x = on ? s * 0.57 : s * 0.09;
        p.drawEllipse(QRectF(x, s * 0.34, s * 0.32, s * 0.32));
    };
}

Draw power(unsigned colour)
{
    return [=](QPainter &p, int s) {
        p.setPen(QPen(rgb(colour), s * 0.09, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
        // Running 300 degrees from 120 ends at 60, which leaves a 60 degree gap at the top for the
        // upright line.
        p.drawArc(QRectF(s * 0.2, s * 0.22, s * 0.6, s * 0.6), 120 * 16, 300 * 16);
        p.drawLine(QPointF(s * 0.5, s * 0.14), QPointF(s * 0.5, s * 0.48));
    };
}

Draw refresh(unsigned colour)
{
    return [=](QPainter &p, int s) {
        p.setPen(QPen(rgb(colour), s * 0.09, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // From 30 degrees through 290 to 320: the gap is on the right, and the arrow head sits by
        // the arc's start, near (0.76, 0.35).
        p.drawArc(QRectF(s * 0.2, s * 0.2, s * 0.6, s * 0.6), 30 * 16, 290 * 16);
        // The head is filled without an outline, as the thick round pen of the arc would swell it
        // and blunt its corners.
        p.setPen(Qt::NoPen);
        p.setBrush(rgb(colour));
        QPolygonF head;
        head << QPointF(s * 0.62, s * 0.1) << QPointF(s * 0.86, s * 0.3) << QPointF(s * 0.58, s * 0.38);
        p.drawPolygon(head);
    };
}

Draw network(unsigned colour)
{
    return [=](QPainter &p, int s) {
        p.setPen(QPen(rgb(colour), s * 0.07));
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(s * 0.38, s * 0.12, s * 0.24, s * 0.2));
        p.drawRect(QRectF(s * 0.1, s * 0.68, s * 0.24, s * 0.2));
        p.drawRect(QRectF(s * 0.66, s * 0.68, s * 0.24, s * 0.2));
        // The trunk leaves the upper box at 0.32 and meets the crossbar at 0.5. The two drops go
        // down from its ends, at the middles of the lower boxes (0.1 + 0.12 and 0.66 + 0.12), to
        // their tops at 0.68.
        p.drawLine(QPointF(s * 0.5, s * 0.32), QPointF(s * 0.5, s * 0.5));
        p.drawLine(QPointF(s * 0.22, s * 0.5), QPointF(s * 0.78, s * 0.5));
        p.drawLine(QPointF(s * 0.22, s * 0.5), QPointF(s * 0.22, s * 0.68));
        p.drawLine(QPointF(s * 0.78, s * 0.5), QPointF(s * 0.78, s * 0.68));
    };
}

Draw arrowBox(unsigned colour, bool down)
{
    // Backup pictures: a box with an arrow into it.
    return [=](QPainter &p, int s) {
        p.setPen(QPen(rgb(colour), s * 0.07, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        QPainterPath tray;
        tray.moveTo(s * 0.15, s * 0.55);
        tray.lineTo(s * 0.15, s * 0.85);
        tray.lineTo(s * 0.85, s * 0.85);
        tray.lineTo(s * 0.85, s * 0.55);
        p.drawPath(tray);
        p.drawLine(QPointF(s * 0.5, s * 0.12), QPointF(s * 0.5, s * 0.66));
        // The shaft is the same either way; only the head moves. Down puts its tip at the shaft's
        // lower end with the barbs 0.2 above, up puts it at the upper end with the barbs 0.2
        // below.
        const double tip = down ? 0.66 : 0.12;
        const double back = down ? 0.46 : 0.32;
        p.drawLine(QPointF(s * 0.5, s * tip), QPointF(s * 0.32, s * back));
        p.drawLine(QPointF(s * 0.5, s * tip), QPointF(s * 0.68, s * back));
    };
}

void nullDevice(QPainter &p, int s)
{
    p.setPen(QPen(rgb(0x9e9e9e), s * 0.07));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(s * 0.15, s * 0.15, s * 0.7, s * 0.7));
    // The slash ends about 0.325 from the centre, within the stroke of the ring of radius 0.35, so
    // it meets the ring without sticking out.
    p.drawLine(QPointF(s * 0.27, s * 0.73), QPointF(s * 0.73, s * 0.27));
}

// Built before main runs, so before the QGuiApplication exists: the functions called here may only
// store their arguments, and fonts and painting belong inside the returned lambdas. Names must be
// unique, as a second entry of the same name would overwrite the first one's file.
const Icon kIcons[] = {
    // The OS pictures of the image sets.
    {"androidos", 128, tile(0x3ddc84, "A")},
    {"ubuntuos", 128, tile(0xe95420, "U")},
    {"lxde", 128, tile(0x1e88e5, "LX")},
    {"openwrt", 128, tile(0x00a3e0, "WRT")},
    {"debianos", 128, tile(0xa80030, "D")},
    {"openmediavault", 128, tile(0x5dacdf, "NAS")},
    {"proxmox", 128, tile(0xe57000, "PVE")},
    {"openharmony", 128, tile(0x2d6cdf, "OH")},
    {"rocknix", 128, tile(0x6a1b9a, "RX")},
    {"alpine", 128, tile(0x0d597f, "AL")},
    {"buildroot", 128, tile(0x795548, "BR")},
    {"linuxos", 128, tile(0x37474f, "L")},
    {"sdcardfiles", 128, tile(0x607d8b, "IMG")},
    // Controls.
    {"icon_menu", 48, menuLines},
    {"backicon", 48, chevron(0x424242, {0.6, 0.2}, {0.3, 0.5}, {0.6, 0.8})},
    {"expand-arrow", 32, chevron(0x616161, {0.25, 0.4}, {0.5, 0.65}, {0.75, 0.4})},
    {"autostart", 24, star},
    {"icon-dot", 16, dot},
    {"select", 32, selectMark(true)},
    {"unselect", 32, selectMark(false)},
    {"on", 64, toggle(true)},
    {"off", 64, toggle(false)},
    // Menu entries.
    {"menuicon_backupandrestore", 48, arrowBox(0x1565c0, true)},
    {"menuicon_onekeybackup", 48, arrowBox(0x2e7d32, true)},
    {"menuicon_network", 48, network(0x455a64)},
    {"menuicon_poweroff", 48, power(0xc62828)},
    {"menuicon_refresh", 48, refresh(0x455a64)},
    {"backup", 128, arrowBox(0x1565c0, true)},
    // Devices.
    {"devicon-onboardflash", 96, device(0x2e7d32, 0.7, 0.6, 0, "FLASH")},
    {"devicon-sd", 96, device(0x1565c0, 0.5, 0.7, 0, "SD")},
    {"devicon-usb", 96, device(0x6a1b9a, 0.44, 0.62, 0.24, "USB")},
    {"devicon-ssd", 96, device(0x455a64, 0.8, 0.5, 0, "SSD")},
    {"devicon-null", 96, nullDevice},
    {"udisk", 96, device(0x6a1b9a, 0.44, 0.62, 0.24, "USB")},
    {"udisk-no-partition", 96, device(0x9e9e9e, 0.44, 0.62, 0.24, "?")},
};

} // namespace

// Exits with 2 for wrong usage, 1 when the directory or a picture can't be written, and 0 once all
// are. It stops at the first failure, and pictures already written stay.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: icongen <output-dir>\n");
        return 2;
    }
    // Must come before the application object, which picks its platform plugin when constructed.
    // The offscreen one lets a build machine without a display draw, and the application is needed
    // for the text.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // Creates the directory itself with any missing parents; one that already exists counts as
    // success.
    if (!out.mkpath(".")) {
        std::fprintf(stderr, "icongen: cannot create %s\n", argv[1]);
        return 1;
    }
    for (const Icon &icon : kIcons) {
        QImage image(icon.size, icon.size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, so without this the parts left undrawn would show
        // garbage instead of being transparent.
        image.fill(Qt::transparent);
        // A new painter for each picture, so that no pen, brush or font carries over from the one
        // before.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        icon.draw(painter, icon.size);
        // Painting is finished before the image is saved, while the painter object is still in
        // scope.
        painter.end();
        const QString file = out.filePath(QString::fromLatin1(icon.name) + ".png");
        if (!image.save(file, "PNG")) {
            std::fprintf(stderr, "icongen: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
