// The installation summary: what the chosen image set writes where, the
// choice of boot and system device where the set can be split, the options
// (automatic start, low format, overlay file system) and Next.
#pragma once

#include "board/targetdevice.h"
#include "catalogue/osconfig.h"

#include <QWidget>

class QCheckBox;
class QPushButton;
class QTextEdit;
class TargetDeviceButton;

class TPreviewWidget : public QWidget
{
    Q_OBJECT
public:
    explicit TPreviewWidget(QWidget *parent = nullptr);
    ~TPreviewWidget() override;

    void loadUIForOS(const OSConfig &oc);
    void reinitLogView();
    void appendLog(const QString &html);
    void clearLog();
    bool isOverlayfsDisabled() const;
    // A chosen target that the kernel no longer lists becomes the null
    // device, so that nothing is written to a drive that went (or to
    // another that took its name); true when one was dropped.
    bool dropGoneTargets();
    // The summary word of a type code ("eMMC", "UFS Drive", "Null device").
    static QString summaryWord(int type);

    QTextEdit *logView;
    QPushButton *nextButton;
    QCheckBox *autoStartCheckbox;
    QCheckBox *lowFormatCheckbox;
    QCheckBox *disableOverlayFsCheckbox;
    OSConfig osConfig;
    TargetDevice bootDevice;
    TargetDevice systemDevice;
    TargetDeviceButton *bootDeviceButton;
    TargetDeviceButton *systemDeviceButton;

signals:
    void nextButtonClicked();
    void autoStartOSChanged();
    void targetDeviceChanged(const TargetDevice &boot, const TargetDevice &system);

private slots:
    void autoStartCheckboxChanged();
    void disableOverlayFsCheckboxChanged();
    void selectBootDriveButtonClicked();
    void selectSystemDriveButtonClicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeChildren();
    // The device buttons are offered only for a set the installation thread
    // will split.
    bool deviceChoiceOffered() const;
    void selectDrive(int role);
};
