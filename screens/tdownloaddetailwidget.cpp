#include "screens/tdownloaddetailwidget.h"

#include "shell/globals.h"

#include <QDebug>
#include <QThread>

TDownloadDetailWidget::TDownloadDetailWidget(QWidget *parent) : QWidget(parent) {}

TDownloadDetailWidget::~TDownloadDetailWidget() = default;

void TDownloadDetailWidget::loadUIForOS(const OSConfig &oc, bool autoFlag)
{
    if (debugMode()) {
        qDebug() << "TDownloadDetailWidget::loadUIForOS os=" << oc.osType;
        qDebug().nospace() << "    " << oc.title;
        qDebug().nospace() << "    " << oc.imagePath;
    }
    osConfig = oc;
    osConfig.unattendedStart = autoFlag;
}

bool TDownloadDetailWidget::isShowingInstallError() const
{
    return false;
}

bool TDownloadDetailWidget::isInstallationRunning() const
{
    // Until the progress page exists, a running thread of this screen is
    // the installation.
    const auto threads = findChildren<QThread *>();
    for (const QThread *thread : threads) {
        if (thread->isRunning())
            return true;
    }
    return false;
}

void TDownloadDetailWidget::cancelFlashing() {}

void TDownloadDetailWidget::handleProgressEvent(SDUpdateThreadEvent *) {}

void TDownloadDetailWidget::handleFinishEvent(SDUpdateFinishThreadEvent *) {}

void TDownloadDetailWidget::handleSpeedEvent(SDUpdateThreadSpeedEvent *) {}

void TDownloadDetailWidget::handleLowFormating(bool, int) {}

void TDownloadDetailWidget::nextButtonClicked() {}

void TDownloadDetailWidget::cancelButtonClicked()
{
    emit backButtonPressed();
}
