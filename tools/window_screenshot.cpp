// Makes a picture of the main window after one run on an installation, or (with
// "during") while the run is half way through its files, its progress bar showing:
//   window_screenshot REGISTRY.ini OUT.png [medium|pic] [during]
// or a row of icon files side by side:
//   window_screenshot --montage OUT.png ICON...
// Message boxes are answered with their default button. Run it under a virtual X
// display (tools/screenshot.sh) or on Qt's offscreen platform.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRadioButton>
#include <QTimer>
#include <cstdio>
#include <string>

#include "app/window/main_window.h"
#include "platform/clock.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: window_screenshot REGISTRY.ini OUT.png [medium|pic]\n");
        return 2;
    }
    QApplication qapp(argc, argv);
    if (std::string(argv[1]) == "--montage") {
        const int n = argc - 3;
        QImage row(n * 152 + 4, 156, QImage::Format_RGB32);
        row.fill(Qt::white);
        QPainter painter(&row);
        for (int i = 0; i < n; ++i) {
            QImage icon(QString::fromLocal8Bit(argv[3 + i]), "JPG");
            painter.drawImage(4 + i * 152, 4, icon);
        }
        painter.end();
        return row.save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
    }
    const bool during = argc > 4 && std::string(argv[4]) == "during";
    // A sample run is over in a moment: during it, a clock that moves 20 ms whenever it is
    // read has the window repainted every few files.
    dbr::SteadyClock steadyClock;
    dbr::ManualClock manualClock(0, 20);
    dbr::Clock& clock = during ? static_cast<dbr::Clock&>(manualClock) : steadyClock;
    dbr::QtOperator ui;
    ui.messageHandler = [](const dbr::MessageBoxRequest& r) { return r.defaultButton; };
    dbr::Application app(ui, clock, dbr::RegistryFile::Load(argv[1]));
    dbr::TDbRecoverForm window(app, ui);
    app.Start();
    window.LoadControlsFromCore();
    if (argc > 3) {
        const bool medium = std::string(argv[3]) == "medium";
        window.findChild<QRadioButton*>(medium ? "RadioButton1" : "RadioButton2")->setChecked(true);
    }
    window.show();
    QString out = QString::fromLocal8Bit(argv[2]);
    bool grabbed = false;
    if (during) {
        const auto sync = ui.beforeProcessing;
        ui.beforeProcessing = [&] {
            sync();
            const dbr::DbRecoverForm& form = app.form;
            if (!grabbed && form.running() && form.filesToVisit > 0 &&
                form.counters.FileCount * 2 >= form.filesToVisit) {
                grabbed = window.grab().save(out);
            }
        };
    }
    QTimer::singleShot(200, [&] {
        window.StartBitBtnClick();
        QApplication::processEvents();
        if (!during)
            grabbed = window.grab().save(out);
        QApplication::quit();
    });
    const int status = QApplication::exec();
    return status != 0 ? status : grabbed ? 0 : 1;
}
