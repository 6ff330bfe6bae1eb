#include "app/window/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <initializer_list>

#include "app/progress.h"
#include "platform/text.h"

namespace dbr {

namespace {

// The program's texts are in code page 1252; a character typed that the code page lacks
// becomes its stand-in.
QString FromAnsi(std::string_view text) {
    QString out;
    out.reserve(static_cast<qsizetype>(text.size()));
    // Goes through unsigned char because char may be signed: byte 0x80 would otherwise reach the
    // table as -128.
    for (char c : text)
        out.append(QChar(static_cast<char16_t>(Cp1252ToUnicode(static_cast<unsigned char>(c)))));
    return out;
}

std::string ToAnsi(const QString& text) {
    std::string out;
    // toUcs4 joins surrogate pairs, so an emoji counts as one character and becomes one kNot1252,
    // not two.
    for (const char32_t c : text.toUcs4()) {
        const int byte = UnicodeToCp1252(c);
        out.push_back(byte >= 0 ? static_cast<char>(byte) : kNot1252);
    }
    return out;
}

// The medium label's room in the status line: from its left edge to "Files:" (224).
constexpr int kLabel1Width = 216;

// Sizes the label to the text it is given here; whoever changes the text later must call
// adjustSize again, as SyncFromCore does. The parent owns the label.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int left, int top) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->move(left, top);
    label->adjustSize();
    return label;
}

QFrame* MakeBevel(QWidget* parent, const char* name, int left, int top, int width) {
    auto* line = new QFrame(parent);
    line->setObjectName(name);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setGeometry(left, top, width, 2);
    return line;
}

}  // namespace

// Reports shown_, not the log's size: lines appended since the last Sync stay hidden until the
// view has been told of them. A valid parent is a row, and rows of a list have no children.
int RunLogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : shown_;
}

QVariant RunLogModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= shown_)
        return {};
    return FromAnsi(log_.Line(first_ + static_cast<size_t>(index.row())));
}

bool RunLogModel::Sync() {
    bool changed = false;
    // The log keeps its newest lines only: the rows of the lines it let go go too.
    if (log_.first() > first_) {
        const size_t gone = log_.first() - first_;
        const int rows = static_cast<int>(std::min<size_t>(gone, static_cast<size_t>(shown_)));
        if (rows > 0) {
            beginRemoveRows(QModelIndex(), 0, rows - 1);
            shown_ -= rows;
            endRemoveRows();
        }
        first_ = log_.first();
        changed = true;
    }
    const int total = static_cast<int>(log_.size() - first_);
    if (total > shown_) {
        beginInsertRows(QModelIndex(), shown_, total - 1);
        shown_ = total;
        endInsertRows();
        changed = true;
    }
    return changed;
}

MessageButton QtOperator::ShowMessage(const MessageBoxRequest& r) {
    // Refreshes the window first, so that the log and counters behind the box are current while
    // the operator decides.
    if (beforeProcessing)
        beforeProcessing();
    if (messageHandler)
        return messageHandler(r);
    QMessageBox box(parentWindow);
    box.setWindowTitle(FromAnsi(r.title));
    box.setText(FromAnsi(r.text));
    switch (r.kind) {
        case MessageKind::Information:
            box.setIcon(QMessageBox::Information);
            break;
        case MessageKind::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case MessageKind::Error:
            box.setIcon(QMessageBox::Critical);
            break;
        case MessageKind::Confirmation:
            box.setIcon(QMessageBox::Question);
            break;
        case MessageKind::Plain:
            break;
    }
    // Read in both directions: from the request's button bits to Qt's, and from Qt's answer back
    // to ours.
    struct Map {
        MessageButton ours;
        QMessageBox::StandardButton qt;
    };
    static constexpr Map kMap[] = {
        {MessageButton::Ok, QMessageBox::Ok},         {MessageButton::Cancel, QMessageBox::Cancel},
        {MessageButton::Yes, QMessageBox::Yes},       {MessageButton::No, QMessageBox::No},
        {MessageButton::Abort, QMessageBox::Abort},   {MessageButton::Retry, QMessageBox::Retry},
        {MessageButton::Ignore, QMessageBox::Ignore},
    };
    QMessageBox::StandardButtons buttons;
    for (const Map& m : kMap) {
        if (r.buttons & static_cast<uint32_t>(m.ours))
            buttons |= m.qt;
        if (m.ours == r.defaultButton)
            box.setDefaultButton(m.qt);
    }
    box.setStandardButtons(buttons);
    // Qt keeps override cursors on a stack: the arrow covers a busy cursor set by SetBusyCursor
    // while the box is open, and the restore brings that one back.
    QApplication::setOverrideCursor(Qt::ArrowCursor);
    const int answer = box.exec();
    QApplication::restoreOverrideCursor();
    // An answer that matches no entry, as when the box is rejected from outside on SIGTERM, falls
    // through to the request's default button.
    for (const Map& m : kMap) {
        if (answer == m.qt)
            return m.ours;
    }
    return r.defaultButton;
}

void QtOperator::Beep() {
    QApplication::beep();
}

void QtOperator::Exclamation() {
    QApplication::beep();
}

// Each call with true pushes a cursor and each call with false pops one, so callers must pair
// them.
void QtOperator::SetBusyCursor(bool busy) {
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void QtOperator::ProcessMessages() {
    if (beforeProcessing)
        beforeProcessing();
    pending_ = false;
    // Gives waiting events at most about 50 ms, so that a flood of them cannot hold up the run.
    // Handlers run nested inside the run here, which is how closeEvent can meet a run in progress.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

TDbRecoverForm::TDbRecoverForm(Application& app, QtOperator& ui) : app_(app), ui_(ui) {
    setObjectName("DbRecoverForm");
    setWindowTitle(DbRecoverForm::kCaption);
    setFixedSize(631, 478);
    // Fixed pixel font: the layout is laid out in pixels and does not follow the
    // desktop's font size.
    QFont f = font();
    f.setPixelSize(10);
    setFont(f);

    auto* panel1 = new QFrame(this);
    panel1->setObjectName("Panel1");
    panel1->setFrameShape(QFrame::StyledPanel);
    panel1->setGeometry(0, 478 - 22, 631, 22);
    label1_ = MakeLabel(panel1, "Label1", "", 4, 4);
    label1_->resize(kLabel1Width, 13);
    MakeLabel(panel1, "Label2", "Files:", 224, 4);
    label3_ = MakeLabel(panel1, "Label3", "0", 252, 4);
    MakeLabel(panel1, "Label4", "Images added to DB:", 304, 4);
    label5_ = MakeLabel(panel1, "Label5", "0", 412, 4);
    MakeLabel(panel1, "Label6", "Images skipped:", 452, 4);
    label7_ = MakeLabel(panel1, "Label7", "0", 536, 4);

    logModel_ = new RunLogModel(app_.program.log, this);
    memo1_ = new QListView(this);
    memo1_->setObjectName("Memo1");
    memo1_->setModel(logModel_);
    memo1_->setUniformItemSizes(true);
    memo1_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    memo1_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    memo1_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo1_->setGeometry(188, 24, 429, 409);

    // Between the run log and the status line (whose counters fill it), as wide as the log.
    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName("ProgressBar");
    progressBar_->setGeometry(188, 437, 429, 16);
    progressBar_->setAlignment(Qt::AlignCenter);
    progressBar_->hide();
    // The run counts its files first, so that the bar knows the total.
    app_.form.countFilesFirst = true;

    auto* group = new QGroupBox("Recover Type", this);
    group->setObjectName("GroupBox1");
    group->setGeometry(8, 20, 169, 265);
    radio1_ = new QRadioButton("Rescan CD/DVD", group);
    radio1_->setObjectName("RadioButton1");
    radio1_->move(8, 24);
    radio1_->adjustSize();
    radio1_->setChecked(true);
    label9_ = MakeLabel(group, "Label9", "Media Drive", 8, 48);
    archivPfadEdit_ = new QLineEdit(group);
    archivPfadEdit_->setObjectName("ArchivPfadEdit");
    archivPfadEdit_->setGeometry(8, 64, 145, 21);
    MakeBevel(group, "Bevel1", 8, 104, 153);
    radio2_ = new QRadioButton("Rescan Pic-Folder", group);
    radio2_->setObjectName("RadioButton2");
    radio2_->move(8, 124);
    radio2_->adjustSize();
    label8_ = MakeLabel(group, "Label8", "------", 28, 148);
    MakeBevel(group, "Bevel2", 8, 180, 153);
    startBitBtn_ = new QPushButton("Start", group);
    startBitBtn_->setObjectName("StartBitBtn");
    startBitBtn_->setGeometry(8, 208, 149, 25);
    startBitBtn_->setDefault(true);
    startBitBtn_->setAutoDefault(true);
    connect(startBitBtn_, &QPushButton::clicked, this, [this] { StartBitBtnClick(); });

    ui_.parentWindow = this;
    ui_.beforeProcessing = [this] { SyncFromCore(); };

    // Between runs, lines appended by other work still reach the view.
    idleTimer_ = new QTimer(this);
    idleTimer_->setInterval(150);
    connect(idleTimer_, &QTimer::timeout, this, [this] { SyncFromCore(); });
    idleTimer_->start();

    SyncFromCore();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
    startBitBtn_->setFocus();
}

// One flag carries the recover type: false means that the second radio button is checked.
// Characters of the path outside code page 1252 arrive in the core as kNot1252.
void TDbRecoverForm::SyncToCore() {
    FormControls& c = app_.form.controls;
    c.RadioButton1Checked = radio1_->isChecked();
    c.ArchivPfadEditText = ToAnsi(archivPfadEdit_->text());
}

void TDbRecoverForm::SyncFromCore() {
    const FormControls& c = app_.form.controls;
    auto set = [](QLabel* label, const std::string& text) {
        const QString q = FromAnsi(text);
        if (label->text() != q) {
            label->setText(q);
            label->adjustSize();
        }
    };
    // The medium label fills the room up to "Files:"; a longer one keeps its start and
    // its end (labels differ in their last digits), and its tooltip shows it whole.
    const QString medium = FromAnsi(c.Label1);
    const QString shown = label1_->fontMetrics().elidedText(medium, Qt::ElideMiddle, kLabel1Width);
    if (label1_->text() != shown || label1_->toolTip() != medium) {
        label1_->setText(shown);
        label1_->setToolTip(medium);
    }
    label1_->resize(kLabel1Width, 13);
    set(label3_, c.Label3);
    set(label5_, c.Label5);
    set(label7_, c.Label7);
    set(label8_, c.Label8);
    ShowProgress();
    if (logModel_->Sync())
        memo1_->scrollToBottom();
}

void TDbRecoverForm::ShowProgress() {
    const DbRecoverForm& form = app_.form;
    if (!form.running()) {
        progressBar_->hide();
        return;
    }
    if (form.filesToVisit < 0) {
        progressBar_->setRange(0, 0);  // busy, without a text
    } else {
        const double seconds =
            static_cast<uint32_t>(app_.program.clock.TickCount() - runStartedMs_) / 1000.0;
        const ScanProgress progress(form.counters.FileCount, form.filesToVisit, seconds);
        QString text =
            QString::fromStdString(GroupDigits(progress.files) + "/" + GroupDigits(progress.total) +
                                   " files (" + std::to_string(progress.percent) + " %)");
        if (progress.secondsLeft >= 0)
            text += QString::fromStdString("  ETA " + FormatDuration(progress.secondsLeft));
        // What the run waits for, while it waits (a database that went away).
        if (!form.activity.empty())
            text = QString::fromStdString(form.activity) + "  " + text;
        // The bar's length: the files of the total (none to visit: a full bar).
        progressBar_->setRange(0, progress.total > 0 ? progress.total : 1);
        progressBar_->setValue(progress.total > 0 ? progress.files : 1);
        progressBar_->setFormat(text);
    }
    progressBar_->show();
}

void TDbRecoverForm::LoadControlsFromCore() {
    const FormControls& c = app_.form.controls;
    (c.RadioButton1Checked ? radio1_ : radio2_)->setChecked(true);
    archivPfadEdit_->setText(FromAnsi(c.ArchivPfadEditText));
    SyncFromCore();
}

void TDbRecoverForm::StartBitBtnClick() {
    if (app_.form.running())
        return;
    SyncToCore();
    // What the run was started with stays as it was until the run ends.
    SetRunControlsEnabled(false);
    idleTimer_->stop();
    runStartedMs_ = app_.program.clock.TickCount();
    try {
        app_.form.StartBitBtnClick();
    } catch (const TerminateProgram& t) {
        // Its message has been shown: the program ends, without the close's steps.
        QCoreApplication::exit(t.exitCode);
        return;
    }
    SetRunControlsEnabled(true);
    idleTimer_->start();
    SyncFromCore();
    if (closeAfterRun_)
        close();
}

void TDbRecoverForm::SetRunControlsEnabled(bool enabled) {
    for (QWidget* w :
         std::initializer_list<QWidget*>{startBitBtn_, radio1_, radio2_, archivPfadEdit_, label9_})
        w->setEnabled(enabled);
}

void TDbRecoverForm::keyPressEvent(QKeyEvent* event) {
    // Start is the window's default button: Enter that no control takes (in the Media
    // Drive field, on a radio button) presses it, as in a dialog. The run log is only
    // read: Enter there does nothing.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        const QWidget* focus = focusWidget();
        // The focus may sit on a child of the list view rather than on the view itself, so both
        // are tested.
        const bool inLog = focus != nullptr && (focus == memo1_ || memo1_->isAncestorOf(focus));
        if (startBitBtn_->isEnabled() && !inLog)
            startBitBtn_->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TDbRecoverForm::closeEvent(QCloseEvent* event) {
    if (app_.form.running()) {
        // The run ends after its current file and saves its log; then the window closes.
        app_.form.RequestStop();
        closeAfterRun_ = true;
        event->ignore();
        return;
    }
    // Copies the controls first, so that FormClose finds the recover type and path as they stand
    // on the screen.
    SyncToCore();
    app_.form.FormClose();
    event->accept();
}

}  // namespace dbr
