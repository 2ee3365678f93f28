// The install detail screen: the summary of one chosen image set, then the
// progress of its installation; mirrors both on the USB panel and the
// console and counts the installations finished in this run.
#pragma once

#include "catalogue/osconfig.h"
#include "screens/tdetailwidgetbase.h"

class SDUpdateFinishThreadEvent;
class SDUpdateThreadEvent;
class SDUpdateThreadSpeedEvent;
class TPreviewWidget;
class TProgressWidget;

class TDownloadDetailWidget : public TDetailWidgetBase
{
    Q_OBJECT
public:
    explicit TDownloadDetailWidget(QWidget *parent = nullptr);
    ~TDownloadDetailWidget() override;

    void loadUIForOS(const OSConfig &oc, bool autoFlag);
    // An installation runs: from its thread's start to the end of its last
    // end-of-install action.
    bool isInstallationRunning() const;
    // The installation summary is the page shown.
    bool isShowingSummary() const;
    // The progress page shows an error and nothing runs.
    bool isShowingInstallError() const;
    // Stops the running installation without a question.
    void cancelFlashing();

    void handleProgressEvent(SDUpdateThreadEvent *event);
    void handleFinishEvent(SDUpdateFinishThreadEvent *event);
    void handleSpeedEvent(SDUpdateThreadSpeedEvent *event);
    void handleLowFormating(bool active, int percent);

    // Screen title, LCD summary line, title while installing and LCD line
    // while installing of an OS type; empty texts outside 0 to 15.
    static QString screenTitle(int osType);
    static QString lcdSummaryLine(int osType);
    static QString installingTitle(int osType);
    static QString lcdInstallingLine(int osType);

    TPreviewWidget *previewWidget = nullptr;
    TProgressWidget *progressWidget = nullptr;
    OSConfig osConfig;
    // Installations finished in this run.
    int osDownloadedTimes = 0;

signals:
    void autoStartOSChanged();
    // An installation has let go of the USB drives it was to write.
    void usbDrivesReleased(const QStringList &holdingSystem);

public slots:
    void nextButtonClicked();
    // Leaving the progress page leads back to the main menu.
    void cancelButtonClicked();

private slots:
    void osDownloadDone();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void postSummaryTexts();
};
