// The imshow/waitKey facade, the thread wrapper and the synchroniser: the parts of the kit that
// run nested event loops or other threads.
#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>

#include <chrono>
#include <climits>
#include <cmath>
#include <set>

#include "rova/utils/QtTools.h"
#include "utils/errors.h"

namespace rova::qttools {

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every live facade, so that their windows go while the application object still exists.
std::set<QTCV*>& live_facades() {
    static std::set<QTCV*> facades;
    return facades;
}

}  // namespace

// Routes the key presses and close requests of the facade's windows to the facade.
struct QTCV::Router : QObject {
    explicit Router(QTCV* owner_) : owner(owner_) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            guarded_call([&] { owner->keyPressEvent(static_cast<QKeyEvent*>(event)); });
            return true;  // the view's own key handling does not run
        }
        if (event->type() == QEvent::Close) guarded_call([&] { owner->closeEvent(); });
        return QObject::eventFilter(watched, event);
    }
    QTCV* owner;
};

// ---------------------------------------------------------------------------------------------
// QTCV

QTCV::QTCV() { live_facades().insert(this); }

QTCV::~QTCV() {
    live_facades().erase(this);
    release();
}

void QTCV::init() {
    app = ensure_application();
    // The application's destructor runs this: windows must not outlive it.
    static QPointer<QCoreApplication> hooked;
    if (hooked != app.data()) {
        hooked = app.data();
        qAddPostRoutine(&QTCV::release_all);
    }
    // Deferred, since init may run inside a handler of a facade window or during a wait.
    destroyAllWindows();
    if (router_ && loop && loop->isRunning()) {
        router_.release()->deleteLater();
    } else {
        router_.reset();
    }
    router_ = std::make_unique<Router>(this);
    loop = new QEventLoop(router_.get());
    timer = new QTimer(router_.get());
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, router_.get(),
                     [this] { guarded_call([this] { on_timeout(); }); });
    key.reset();
    app_is_init = true;
}

void QTCV::imshow(const std::string& name, const cv::Mat& img, bool auto_scale) {
    if (img.dims != 2)
        throw tavex::ValueError("imshow: the image must be h x w or h x w x c, not " +
                                std::to_string(img.dims) + "-D");
    if (!app_is_init) init();
    QPointer<QImageViewWidget>& slot = win_list[name];
    if (slot.isNull()) {
        auto* view = new QImageViewWidget(nullptr, auto_scale);
        slot = view;
        const int n = static_cast<int>(win_list.size());
        view->move(100 * n, 100 * n);
        view->resize(img.cols, img.rows);
        view->setWindowTitle(QString::fromStdString(name));
        view->installEventFilter(router_.get());
    }
    slot->setData(img);
    slot->show();
}

std::optional<int> QTCV::waitKey(int delay) {
    if (!app_is_init || loop.isNull() || timer.isNull())
        throw tavex::RuntimeError("waitKey: no facade window yet (call imshow or init first)");
    if (delay <= 0) {
        // Without a visible window no key press or close could ever end the wait.
        bool any_visible = false;
        for (const auto& [name, view] : win_list) any_visible |= view && view->isVisible();
        if (!any_visible) return std::nullopt;
    } else {
        timer->start(delay);
    }
    loop->exec();
    return key;
}

void QTCV::destroyAllWindows() {
    for (auto& [name, view] : win_list) {
        if (view.isNull()) continue;
        // Deferred: this may run inside a handler of the very view.
        view->hide();
        view->deleteLater();
        doomed_.push_back(view);
    }
    win_list.clear();
}

void QTCV::on_timeout() {
    key.reset();
    if (loop) loop->quit();
}

void QTCV::keyPressEvent(QKeyEvent* event) {
    key = event->key();
    if (timer) timer->stop();
    if (loop) loop->quit();
}

void QTCV::closeEvent() {
    key.reset();
    if (timer) timer->stop();
    if (loop) loop->quit();
}

void QTCV::release_all() {
    for (QTCV* facade : live_facades()) {
        facade->release();
        facade->app_is_init = false;
    }
}

void QTCV::release() {
    for (auto& [name, view] : win_list) delete view.data();
    win_list.clear();
    for (QPointer<QImageViewWidget>& view : doomed_) delete view.data();
    doomed_.clear();
    router_.reset();  // its loop and timer with it
}

QTCV& qtcv() {
    // Never destroyed: its windows must not be deleted after Qt's globals are gone at exit. An
    // application object that ends earlier takes them with it (release_all).
    static QTCV* instance = new QTCV;
    return *instance;
}

// ---------------------------------------------------------------------------------------------
// QtThread

QtThread::QtThread(Func func_, std::vector<tavex::Value> args_, tavex::Value kwargs_)
    : QThread(), func(std::move(func_)), args(std::move(args_)), kwargs(std::move(kwargs_)) {
    ensure_kit_setup();
}

QtThread::~QtThread() {
    // Qt aborts when a running thread is destroyed.
    wait();
}

void QtThread::run() {
    tavex::Value result;
    try {
        if (!func) throw tavex::TypeError("QtThread: no callable to run");
        result = func(args, kwargs);
    } catch (...) {
        print_slot_error(std::current_exception());
        return;
    }
    emit sigFinished(result);
}

// ---------------------------------------------------------------------------------------------
// QSynchronizer

QSynchronizer::QSynchronizer() : app(ensure_application()), loop(std::make_unique<QEventLoop>()) {}

QSynchronizer::~QSynchronizer() { delete timer.data(); }

void QSynchronizer::wait_until_impl(std::function<bool()> condition_, double period,
                                    double timeout_) {
    if (!(period >= 0))
        throw tavex::ValueError("wait_until: period must not be negative, got " +
                                tavex::py_float_repr(period));
    condition = std::move(condition_);
    t_0 = now_seconds();
    timeout = timeout_;
    // A wait started from the condition replaces the timer whose tick is running: delete it later.
    if (timer) {
        timer->stop();
        timer->deleteLater();
    }
    timer = new QTimer(loop.get());
    QObject::connect(timer, &QTimer::timeout, loop.get(), [this] { on_timeout(); });
    timer->start(static_cast<int>(std::min(std::trunc(period * 1000), double(INT_MAX))));
    if (loop->isRunning()) return;
    error_ = nullptr;
    loop->exec();
    if (timer) timer->stop();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void QSynchronizer::on_timeout() {
    bool done = false;
    // A copy: a wait started from the condition replaces the member while this call runs.
    const std::function<bool()> current = condition;
    try {
        done = current && current();
    } catch (...) {
        error_ = std::current_exception();
        loop->quit();
        return;
    }
    if (done || now_seconds() - t_0 > timeout) loop->quit();
}

}  // namespace rova::qttools
