#include "board/loopedrun.h"

#include "board/seams.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

int runKeepingEventLoop(const char *const argv[])
{
    const QCoreApplication *app = QCoreApplication::instance();
    if (!argv || !argv[0] || !app || QThread::currentThread() != app->thread())
        return seam_run(argv);

    // The worker keeps copies: the caller's words are its own.
    std::vector<std::string> words;
    for (const char *const *a = argv; *a; ++a)
        words.emplace_back(*a);
    std::atomic<int> result{-1};
    std::unique_ptr<QThread> worker(QThread::create([&words, &result] {
        std::vector<const char *> args;
        for (const std::string &w : words)
            args.push_back(w.c_str());
        args.push_back(nullptr);
        result.store(seam_run(args.data()));
    }));
    QEventLoop loop;
    // Queued to this thread: the end reaches the loop even when it comes
    // before the loop runs.
    QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    worker->start();
    loop.exec();
    // A stop of the whole program ends every loop at once, and the program
    // with it by the program's stop request: its end is waited for here, so
    // that no worker outlives the call.
    worker->wait();
    return result.load();
}
