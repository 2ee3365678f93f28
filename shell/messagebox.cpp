#include "shell/messagebox.h"

#include "board/globals.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopedValueRollback>
#include <QScreen>

namespace
{
constexpr QChar WORD_JOINER(0x2060);

QString dialogButtonStyle()
{
    QFile css(QStringLiteral(":/button_dialog.css"));
    return css.open(QIODevice::ReadOnly) ? QString::fromUtf8(css.readAll()) : QString();
}

// The text as the box draws it: every word holding a slash (a path) that
// fits on a line of the width is joined so that no line breaks inside it.
// A line may otherwise break after a slash, and a path broken there reads
// as two words ("/" and "dev/sda1"); a longer one still breaks rather than
// being cut.
QString unbrokenPaths(const QString &text, const QFontMetrics &metrics, int width)
{
    QString out;
    out.reserve(text.size() * 2);
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype end = i;
        while (end < text.size() && !text.at(end).isSpace())
            ++end;
        const QString word = text.mid(i, end - i);
        if (word.contains(QLatin1Char('/')) && metrics.horizontalAdvance(word) <= width) {
            for (qsizetype k = 0; k < word.size(); ++k) {
                out += word.at(k);
                if (k + 1 < word.size() && !word.at(k).isHighSurrogate())
                    out += WORD_JOINER;
            }
        } else {
            out += word;
        }
        for (i = end; i < text.size() && text.at(i).isSpace(); ++i)
            out += text.at(i);
    }
    return out;
}
} // namespace

TMessageBox::TMessageBox(Icon icon, const QString &titleText, const QString &text, StandardButtons buttons,
                         QWidget *parent)
    : QMessageBox(icon, titleText, text, buttons, parent)
{
    // Texts come from media and users as often as from the program.
    setTextFormat(Qt::PlainText);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // The buttons that the box adds later take the style from the box.
    setStyleSheet(dialogButtonStyle());
    for (QAbstractButton *b : QMessageBox::buttons())
        b->setIcon(QIcon());
    // The box's own layout keeps clear of the frame and the title band.
    setContentsMargins(FRAME, FRAME + TITLE_HEIGHT, FRAME, FRAME);

    title = new QLabel(this);
    title->setObjectName(QStringLiteral("messageBoxTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    title->setContentsMargins(12, 0, 12, 0);
    QFont font = title->font();
    font.setBold(true);
    font.setPointSize(12);
    title->setFont(font);
    title->setText(windowTitle());
}

void TMessageBox::inform(QWidget *parent, const QString &titleText, const QString &text, Icon icon)
{
    TMessageBox box(icon, titleText, text, Ok, parent);
    box.exec();
}

bool TMessageBox::ask(QWidget *parent, const QString &titleText, const QString &text, const QString &yesText,
                      const QString &noText, Icon icon)
{
    TMessageBox box(icon, titleText, text, Yes | No, parent);
    if (!yesText.isEmpty())
        box.button(Yes)->setText(yesText);
    if (!noText.isEmpty())
        box.button(No)->setText(noText);
    box.exec();
    return box.clickedButton() == box.button(Yes);
}

QAbstractButton *TMessageBox::harmlessButton() const
{
    const QList<QAbstractButton *> all = buttons();
    for (ButtonRole role : {NoRole, RejectRole})
        for (QAbstractButton *b : all)
            if (buttonRole(b) == role)
                return b;
    return all.size() == 1 ? all.first() : nullptr;
}

QRect TMessageBox::panelRect() const
{
    if (const QWidget *p = parentWidget())
        return p->window()->geometry();
    if (const auto *main = qobject_cast<QWidget *>(gMainWidget.load()); main && main->isVisible())
        return main->window()->geometry();
    if (const QScreen *s = screen())
        return s->availableGeometry();
    return QRect(0, 0, 800, 480);
}

int TMessageBox::unbrokenHeight(QLabel *label)
{
    const int width = label->contentsRect().width() - 2 * label->margin() - qMax(0, label->indent());
    // A text on one line has no break to move.
    const QString shown = label->wordWrap() ? unbrokenPaths(label->text(), label->fontMetrics(), width) : label->text();
    if (shown == label->text()) {
        delete unbroken;
        unbroken = nullptr;
        return 0;
    }
    if (!unbroken) {
        unbroken = new QLabel(this);
        unbroken->setObjectName(QStringLiteral("messageBoxUnbrokenText"));
        unbroken->hide();
        label->installEventFilter(this);
    }
    unbroken->setTextFormat(Qt::PlainText);
    unbroken->setFont(label->font());
    unbroken->setPalette(label->palette());
    unbroken->setForegroundRole(label->foregroundRole());
    unbroken->setLayoutDirection(label->layoutDirection());
    unbroken->setAlignment(label->alignment());
    unbroken->setWordWrap(label->wordWrap());
    unbroken->setIndent(label->indent());
    unbroken->setMargin(label->margin());
    unbroken->setContentsMargins(label->contentsMargins());
    unbroken->setTextInteractionFlags(label->textInteractionFlags());
    unbroken->setText(shown);
    unbroken->resize(label->size());
    return unbroken->wordWrap() ? unbroken->heightForWidth(label->width()) : unbroken->sizeHint().height();
}

bool TMessageBox::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint && unbroken &&
        watched == findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
        // Drawn apart and laid over the label, without a ground of its own:
        // the box's white shows through as it does under the label.
        auto *label = static_cast<QLabel *>(watched);
        unbroken->resize(label->size());
        const qreal ratio = label->devicePixelRatioF();
        QImage text(label->size() * ratio, QImage::Format_ARGB32_Premultiplied);
        text.setDevicePixelRatio(ratio);
        text.fill(Qt::transparent);
        unbroken->render(&text, QPoint(), QRegion(), QWidget::DrawChildren);
        QPainter painter(label);
        painter.drawImage(0, 0, text);
        return true;
    }
    return QMessageBox::eventFilter(watched, event);
}

void TMessageBox::fitToPanel()
{
    auto *buttonBox = findChild<QDialogButtonBox *>();
    QLayout *grid = layout();
    if (fitting || !buttonBox || !grid)
        return;
    const QScopedValueRollback<bool> guard(fitting, true);
    const QRect panel = panelRect();
    const QMargins outer = contentsMargins() + grid->contentsMargins();
    const int sides = outer.left() + outer.right();
    // The platform's box keeps to its own limits and then cuts its buttons;
    // here the buttons' whole labels decide, and when they cannot stand
    // side by side on the panel they stand one above the other.
    buttonBox->setOrientation(Qt::Horizontal);
    if (buttonBox->sizeHint().width() + sides > panel.width())
        buttonBox->setOrientation(Qt::Vertical);
    const int buttonsWidth = buttonBox->sizeHint().width() + sides;
    // The text's own width follows the platform box's rule, but measured
    // against the panel rather than the screen, so that a picture taken
    // offscreen shows what the panel shows: one line up to half the panel's
    // width, wrapped beyond it.
    int w = grid->totalMinimumSize().width();
    auto *label = findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    if (label) {
        label->setMinimumHeight(0);
        label->setWordWrap(false);
        grid->invalidate();
        w = grid->totalMinimumSize().width();
        const int soft = qMin(panel.width() / 2, 500);
        if (w > soft) {
            // Wide enough for its longest path, where the panel allows:
            // the room beside the text (icon, spacing, margins) and the
            // path's own width.
            const int beside = w - label->minimumSizeHint().width();
            int longestPath = 0;
            for (const QString &word : label->text().split(QRegularExpression(QStringLiteral("\\s+"))))
                if (word.contains(QLatin1Char('/')))
                    longestPath = qMax(longestPath, label->fontMetrics().horizontalAdvance(word));
            const int pathRoom = beside + longestPath + 2 * label->margin() + qMax(0, label->indent()) +
                                 label->contentsMargins().left() + label->contentsMargins().right() +
                                 2; // the rounding of the advances
            label->setWordWrap(true);
            grid->invalidate();
            w = qMax(qMax(soft, qMin(pathRoom, panel.width())), grid->totalMinimumSize().width());
        }
    }
    w = qMin(panel.width(), qMax(w, buttonsWidth));
    grid->invalidate();
    int h = grid->hasHeightForWidth() ? grid->totalHeightForWidth(w) : grid->totalMinimumSize().height();
    setFixedSize(w, qMin(h, panel.height()));
    if (label) {
        // The label's width is known once the layout has placed it; its
        // text drawn with whole paths may need more lines than its own.
        grid->activate();
        if (const int needed = unbrokenHeight(label); needed > label->height()) {
            label->setMinimumHeight(needed);
            grid->invalidate();
            h = grid->hasHeightForWidth() ? grid->totalHeightForWidth(w) : grid->totalMinimumSize().height();
            setFixedSize(w, qMin(h, panel.height()));
            grid->activate();
            unbrokenHeight(label);
        }
    }
    // No window manager places it: centred on the panel.
    move(panel.center() - rect().center());
}

bool TMessageBox::event(QEvent *event)
{
    const bool handled = QMessageBox::event(event);
    // The platform's box sizes itself anew on each layout request.
    if (event->type() == QEvent::LayoutRequest && isVisible())
        fitToPanel();
    return handled;
}

void TMessageBox::showEvent(QShowEvent *event)
{
    for (QAbstractButton *b : buttons()) {
        b->setMinimumHeight(MIN_BUTTON_HEIGHT);
        // Some platforms' themes put icons on the answers, others not: the
        // box looks the same on all.
        b->setIcon(QIcon());
    }
    // Adds OK to a box without buttons and fits the box to its contents.
    QMessageBox::showEvent(event);
    fitToPanel();
    if (QAbstractButton *harmless = harmlessButton()) {
        if (auto *push = qobject_cast<QPushButton *>(harmless))
            setDefaultButton(push);
        setEscapeButton(harmless);
    }
}

void TMessageBox::resizeEvent(QResizeEvent *event)
{
    QMessageBox::resizeEvent(event);
    title->setGeometry(FRAME, FRAME, qMax(0, width() - 2 * FRAME), TITLE_HEIGHT);
}

void TMessageBox::changeEvent(QEvent *event)
{
    if (title && event->type() == QEvent::WindowTitleChange)
        title->setText(windowTitle());
    QMessageBox::changeEvent(event);
}

void TMessageBox::paintDialogFrame(QWidget *dialog, int titleBand)
{
    QPainter painter(dialog);
    const QRect r = dialog->rect();
    painter.fillRect(r, Qt::white);
    painter.fillRect(QRect(0, 0, r.width(), titleBand), QColor(225, 225, 225));
    painter.fillRect(QRect(0, titleBand - 1, r.width(), 1), QColor(160, 160, 160));
    QPen pen(QColor(90, 90, 90));
    pen.setWidth(FRAME);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(r).adjusted(FRAME / 2.0, FRAME / 2.0, -FRAME / 2.0, -FRAME / 2.0));
}

void TMessageBox::paintEvent(QPaintEvent *)
{
    paintDialogFrame(this, FRAME + TITLE_HEIGHT);
}
