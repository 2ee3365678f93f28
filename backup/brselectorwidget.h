// The panel of the backup page that chooses the medium a backup goes to,
// tells whether that medium can take it, and offers the backup and the
// format of the chosen medium.
#pragma once

#include "backup/backupfile.h"

#include <QWidget>

class QLabel;
class QPushButton;

class BRSelectorWidget : public QWidget
{
    Q_OBJECT
public:
    explicit BRSelectorWidget(QWidget *parent = nullptr);
    ~BRSelectorWidget() override;

    // Redraws the buttons and the two lines from the media as last measured.
    void resetView();

    QPushButton *tfCardButton;
    QPushButton *usbDiskButton;
    QPushButton *backupButton;
    QPushButton *formatUDiskButton;
    QPushButton *formatTFCardButton;
    QLabel *statusLabel;
    QLabel *sizeLabel;
    QLabel *headLabel;
    int target = BackupTFCard; // a BackupTarget

signals:
    void backupButtonClicked();
    void formatUDiskButtonClicked();
    void formatTFCardButtonClicked();

public slots:
    void usbMediaMountStatusChanged();
    void tfCardButtonClickedSlot();
    void usbDiskButtonClickedSlot();

private slots:
    void backupButtonClickedSlot();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void setStatus(const QString &text, const char *color);
    void setReady();
    // The refusal of a backup that the target cannot hold; empty when it can.
    QString roomRefusal() const;
    // Ready, or refused with the reason when the target is too small.
    void setReadyUnlessTooSmall();
    void placeSizeLabel();
};
