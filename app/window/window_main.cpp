#include "app/window/window_main.h"

#include <QApplication>

#include "app/window/main_window.h"
#include "platform/clock.h"

namespace dbr {

int RunWindow(int argc, char** argv, const std::string& registryOption) {
    QApplication qapp(argc, argv);
    QApplication::setApplicationName("dbrecover");
    SteadyClock clock;
    QtOperator ui;
    Application app(ui, clock, RegistryFile::Load(RegistryFile::Locate(registryOption)));
    TDbRecoverForm window(app, ui);
    try {
        app.Start();
    } catch (const TerminateProgram& t) {
        return t.exitCode;
    }
    window.LoadControlsFromCore();
    window.show();
    return QApplication::exec();
}

}  // namespace dbr
