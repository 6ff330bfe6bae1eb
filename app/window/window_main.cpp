#include "app/window/window_main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

#include "app/commands.h"
#include "app/window/main_window.h"
#include "platform/clock.h"

namespace dbr {

namespace {

// The write end of the pipe that carries SIGTERM into the event loop; -1 when none.
volatile std::sig_atomic_t gTerminationPipe = -1;

extern "C" void OnTerminate(int) {
    const int savedErrno = errno;
    const char byte = 1;
    if (gTerminationPipe >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(gTerminationPipe, &byte, 1);
    }
    errno = savedErrno;
}

// Takes SIGTERM into the event loop while it lives: the handler only writes a byte into a
// pipe (async-signal-safe), and the pipe's notifier calls `terminate` from the event loop
// (or from the processing of events that a run does between its files).
class TerminationWatch {
  public:
    explicit TerminationWatch(std::function<void()> terminate) {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            return;  // no SIGTERM handling: it ends the program as before
        notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated,
                         [this, terminate = std::move(terminate)] {
                             char bytes[16];
                             while (::read(fds_[0], bytes, sizeof bytes) > 0) {
                             }
                             terminate();
                         });
        gTerminationPipe = fds_[1];
        struct sigaction action {};
        action.sa_handler = OnTerminate;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        installed_ = ::sigaction(SIGTERM, &action, &previous_) == 0;
    }
    ~TerminationWatch() {
        if (installed_)
            ::sigaction(SIGTERM, &previous_, nullptr);
        gTerminationPipe = -1;
        notifier_.reset();
        for (int fd : fds_) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

  private:
    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction previous_ {};
    bool installed_ = false;
};

}  // namespace

int RunWindow(int argc, char** argv, const std::string& registryOption,
              const std::function<void(TDbRecoverForm&)>& shown,
              const std::function<MessageButton(const MessageBoxRequest&)>& answer) {
    QApplication qapp(argc, argv);
    QApplication::setApplicationName("dbrecover");
    SteadyClock clock;
    QtOperator ui;
    ui.messageHandler = answer;
    std::string missing;
    std::optional<RegistryFile> registry = FindRegistryFile(registryOption, missing);
    if (!registry) {
        std::fprintf(stderr, "%s\n", missing.c_str());
        ui.ShowMessage(
            {MessageKind::Error, "Error", missing, Buttons(MessageButton::Ok), MessageButton::Ok});
        return 2;
    }
    Application app(ui, clock, std::move(*registry));
    TDbRecoverForm window(app, ui);
    bool terminated = false;
    const TerminationWatch watch([&window, &terminated] {
        terminated = true;
        // An open message box takes its default answer, as in a headless run.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
                dialog->reject();
        }
        // As the operator closes it: a run stops after its current file, saves its log,
        // and then the window closes; the last window closed ends the event loop.
        if (window.isVisible())
            window.close();
    });
    try {
        app.Start();
    } catch (const TerminateProgram& t) {
        return t.exitCode;
    }
    if (terminated)
        return 0;  // during start-up: the window never showed
    window.LoadControlsFromCore();
    window.show();
    if (shown)
        shown(window);
    return QApplication::exec();
}

}  // namespace dbr
