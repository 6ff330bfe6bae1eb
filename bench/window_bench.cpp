// One run in the main window, timed: the window is shown, Start is pressed once, and
// the run's time is printed when it has finished. Message boxes take their default
// button. Run it under a virtual X display or on Qt's offscreen platform:
//   QT_QPA_PLATFORM=offscreen dbr_window_bench REGISTRY.ini pic|medium
#include <QApplication>
#include <QRadioButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <string>

#include "app/window/main_window.h"
#include "platform/clock.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: dbr_window_bench REGISTRY.ini pic|medium\n");
        return 2;
    }
    QApplication qapp(argc, argv);
    dbr::SteadyClock clock;
    dbr::QtOperator ui;
    ui.messageHandler = [](const dbr::MessageBoxRequest& r) { return r.defaultButton; };
    dbr::Application app(ui, clock, dbr::RegistryFile::Load(argv[1]));
    dbr::TDbRecoverForm window(app, ui);
    app.Start();
    window.LoadControlsFromCore();
    const bool medium = std::string(argv[2]) == "medium";
    window.findChild<QRadioButton*>(medium ? "RadioButton1" : "RadioButton2")->setChecked(true);
    window.show();
    int status = 0;
    QTimer::singleShot(0, [&] {
        const auto start = std::chrono::steady_clock::now();
        window.StartBitBtnClick();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto& counters = app.form.counters;
        std::printf("files %d added %d skipped %d seconds %.6f\n", counters.FileCount,
                    counters.AddedCount, counters.SkippedCount, seconds);
        status = counters.FileCount > 0 ? 0 : 1;
        QApplication::quit();
    });
    QApplication::exec();
    return status;
}
