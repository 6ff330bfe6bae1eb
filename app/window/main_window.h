#pragma once

#include <QAbstractListModel>
#include <QWidget>
#include <functional>

#include "app/application.h"
#include "platform/operator.h"

class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTimer;

namespace dbr {

// A view on the core's run log: the lines stay in the log; the model only tells
// the view how many there are, in batches.
class RunLogModel final : public QAbstractListModel {
  public:
    explicit RunLogModel(const RunLog& log, QObject* parent = nullptr)
        : QAbstractListModel(parent), log_(log) {}
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Takes in the lines appended since the last call; true when there were any.
    bool Sync();

  private:
    const RunLog& log_;
    size_t first_ = 0;  // the log's line of the first row
    int shown_ = 0;
};

// The operator interface of the window. Message boxes are modal Qt boxes unless a
// test installs its own answer.
class QtOperator final : public OperatorInterface {
  public:
    void LogLineAppended(std::string_view) override { pending_ = true; }
    MessageButton ShowMessage(const MessageBoxRequest& request) override;
    void Beep() override;
    void Exclamation() override;
    void SetBusyCursor(bool busy) override;
    void ProcessMessages() override;

    std::function<void()> beforeProcessing;  // the window repaints its state here
    std::function<MessageButton(const MessageBoxRequest&)> messageHandler;  // for tests
    QWidget* parentWindow = nullptr;

  private:
    bool pending_ = false;
};

// The main window "Pelto DU-Vozuzer-Tool". Under the run log, a progress bar shows how
// far a run is.
class TDbRecoverForm final : public QWidget {
  public:
    TDbRecoverForm(Application& app, QtOperator& ui);

    void StartBitBtnClick();
    // Copies the core's labels and new log lines into the widgets.
    void SyncFromCore();
    // Shows the recover type and medium path that start-up restored.
    void LoadControlsFromCore();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void SyncToCore();
    // While a run lists its folders: a busy bar; while it visits its files: the files
    // done of the total and the time left. Hidden between runs.
    void ShowProgress();
    // Start, the recover type and the Media Drive field: off while a run runs.
    void SetRunControlsEnabled(bool enabled);

    Application& app_;
    QtOperator& ui_;
    RunLogModel* logModel_;
    QLabel* label1_;
    QLabel* label3_;
    QLabel* label5_;
    QLabel* label7_;
    QLabel* label8_;
    QLabel* label9_;
    QListView* memo1_;
    QRadioButton* radio1_;
    QRadioButton* radio2_;
    QLineEdit* archivPfadEdit_;
    QPushButton* startBitBtn_;
    QProgressBar* progressBar_;
    QTimer* idleTimer_;
    uint32_t runStartedMs_ = 0;  // the clock's tick count when the run started
    bool closeAfterRun_ = false;
};

}  // namespace dbr
