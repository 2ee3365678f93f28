// The progress page of the install detail screen: draws what its
// installation run (installationrun.h) says on the touch screen, and turns
// the user's touches into events of the run.
#pragma once

#include "board/targetdevice.h"
#include "catalogue/osconfig.h"
#include "screens/fittedlabel.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class InstallationRun;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class SDUpdateFinishThreadEvent;
class SDUpdateThreadEvent;
class SDUpdateThreadSpeedEvent;

class TProgressWidget : public QWidget
{
    Q_OBJECT
public:
    explicit TProgressWidget(QWidget *parent = nullptr);
    ~TProgressWidget() override;

    void loadUIForOS(const OSConfig &config, const TargetDevice &boot, const TargetDevice &system);
    void handleProgressEvent(SDUpdateThreadEvent *event);
    void handleSpeedEvent(SDUpdateThreadSpeedEvent *event);
    void handleLowFormating(bool active, int percent);
    void handleFinishEvent(SDUpdateFinishThreadEvent *event);
    // Cancels the writing without a question (console "c", a signal);
    // changes nothing once the writing has ended.
    void cancelFlashing();
    // The page shows an error and no installation runs.
    bool isShowingError() const;
    // An installation of this page is under way: from the start of its
    // thread until its last end-of-install step has ended.
    bool isWorking() const;
    // The run of this page; null before loadUIForOS.
    InstallationRun *run() const { return installation; }

    // The fw_setenv program to run for the set (a board-specific one in
    // /opt when there is one).
    QString getFWSetenvCmd() const;

    QProgressBar *progressBar;
    QPushButton *cancelButton;
    QPushButton *finishButton;
    QPushButton *shutdownButton;
    QLabel *timeLabel;
    QLabel *speedLabel;
    QLabel *infoLabel;
    QLabel *iconLabel;
    FittedLabel *statusLabel;
    FittedLabel *errorLabel;
    QString lcdTitle;
    QString consoleTitle;
    OSConfig osConfig;
    bool lowFormat = false;
    bool overlayfsDisabled = false;

signals:
    void cancelButtonClicked();
    void done();
    // The installation has let go of the USB drives it was to write.
    void usbDrivesReleased(const QStringList &holdingSystem);

public slots:
    void targetDeviceChanged(const TargetDevice &boot, const TargetDevice &system);

private slots:
    void cancelButtonClickedSlot();
    void finishButtonClickedSlot();
    void shutdownButtonClickedSlot();
    void autoExitApp(int status);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Copies the run's touch view into the widgets.
    void draw();
    // Places and sizes the children for the page's size and panel.
    void relayout();
    // The open "Cancel?" question is answered No once the writing has ended.
    void closeCancelQuestionWhenLate();
    void setDetailBackButtonVisible(bool visible);

    InstallationRun *installation = nullptr;
    QPointer<QMessageBox> cancelBox;
};
