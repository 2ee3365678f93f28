// The install detail screen: the summary of one chosen image set, then the
// progress of its installation. This stands in for the full screen until it
// is built; the main window already calls and connects everything declared
// here.
#pragma once

#include "catalogue/osconfig.h"

#include <QWidget>

class SDUpdateThreadEvent;
class SDUpdateThreadSpeedEvent;
class SDUpdateFinishThreadEvent;

class TDownloadDetailWidget : public QWidget
{
    Q_OBJECT
public:
    explicit TDownloadDetailWidget(QWidget *parent = nullptr);
    ~TDownloadDetailWidget() override;

    void loadUIForOS(const OSConfig &oc, bool autoFlag);
    // Installation thread of the progress page, when it runs.
    bool isInstallationRunning() const;
    // The progress page shows the error of a failed installation.
    bool isShowingInstallError() const;
    // Stops the running installation without a question.
    void cancelFlashing();

    void handleProgressEvent(SDUpdateThreadEvent *event);
    void handleFinishEvent(SDUpdateFinishThreadEvent *event);
    void handleSpeedEvent(SDUpdateThreadSpeedEvent *event);
    void handleLowFormating(bool active, int percent);

    OSConfig osConfig;
    // Installations finished in this run.
    int osDownloadedTimes = 0;

signals:
    void backButtonPressed();
    void autoStartOSChanged();

public slots:
    void nextButtonClicked();
    void cancelButtonClicked();
};
