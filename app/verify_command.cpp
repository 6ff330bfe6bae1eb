/*
 * Compares a medium folder or picture tree with the image table in both directions, printing each
 * mismatch and then the totals. Read-ahead threads parse the files, each with a FileReader of its
 * own, while the calling thread takes the results in walk order, looks up each image's row and
 * notes its name in keysSeen. A second pass over the image rows reports those that belong here but
 * are not in keysSeen, so it can only follow a complete walk. Both passes read within one
 * transaction. The result is 0 for a match, 1 for a difference or database error, and 2 for an
 * unusable folder.
 */
#include "app/verify_command.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "app/application.h"
#include "app/read_ahead.h"
#include "database/datmodul.h"
#include "database/registration.h"
#include "dicom/reader.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/image_walk.h"
#include "platform/media.h"
#include "platform/text.h"

namespace dbr {

namespace {

// Rows of the image table read per statement.
constexpr std::size_t kImagePage = 2000;

// A file read ahead: its object, or none.
class ReadFile final : public PreparedFile {
  public:
    ~ReadFile() override { FreeDicomRecord(record); }
    // Approximates the memory held: the object alone when the file gave no record, else also the
    // record, its element entries and their text.
    std::size_t Bytes() const override {
        if (!record)
            return sizeof(*this);
        return sizeof(*this) + sizeof(tDIcomRec) +
               record->ElementList.size() * sizeof(tElementEntry) + record->ElementList.TextBytes();
    }
    DicomRecordPtr record;
};

// A reader of its own for each read-ahead thread, starting from the program's settings.
struct FileReader {
    // Copies the settings, so that parsing on another thread works on its own Program and not on
    // the shared one. An empty main dictionary is not copied, which leaves the reader's own as
    // constructed.
    FileReader(const Program& main, const DataDictionary& dictionary)
        : program(ui, clock), reader(program) {
        program.regional = main.regional;
        program.shortDate = main.shortDate;
        program.dirs = main.dirs;
        reader.flags.DeferWorkFiles = true;
        if (dictionary.size() > 0)
            reader.dictionary.CopyFrom(dictionary);
    }
    std::unique_ptr<PreparedFile> Read(const std::string& path,
                                       std::unique_ptr<OpenedAhead> opened) {
        // The stream must get the file opened ahead before ReadDicomFile runs. A null record in
        // the result means that the file gave no image.
        GiveOpened(reader.Stream, std::move(opened));
        auto read = std::make_unique<ReadFile>();
        read->record = reader.ReadDicomFile(path);
        // The log belongs to this reader alone; clearing it after each file keeps its lines from
        // piling up over a long walk.
        program.log.Clear();
        return read;
    }
    // The order of these members matters: `program` is built from `ui` and `clock`, and `reader`
    // from `program`.
    SilentOperator ui;
    SteadyClock clock;
    Program program;
    DicomReader reader;
};

// The progress line on a terminal: rewritten at most every 200 ms, cleared before any
// other output.
class Progress {
  public:
    Progress(std::ostream& err, bool shown) : err_(err), shown_(shown) {}
    void Update(std::size_t files) {
        if (!shown_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200))
            return;
        last_ = now;
        err_ << "\r\033[KChecked " << files << " files" << std::flush;
        dirty_ = true;
    }
    // dirty_ is set only when a progress line was written, so without a terminal this writes no
    // control codes.
    void Clear() {
        if (dirty_)
            err_ << "\r\033[K" << std::flush;
        dirty_ = false;
    }

  private:
    std::ostream& err_;
    bool shown_;
    bool dirty_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// Each visited file ends up in one of withRow, withoutRow or notImages, so the three add up to
// `files` unless a database error cuts the check short. rowsWithoutFile counts rows, not files,
// and comes from the second pass.
struct Findings {
    std::size_t files = 0;
    std::size_t withRow = 0;
    std::size_t withoutRow = 0;
    std::size_t notImages = 0;
    std::size_t rowsWithoutFile = 0;
    std::string databaseError;
};

// Whether an image row's name belongs to the medium or tree checked: a medium's rows
// end with "#LABEL@FOLDER" (cut, like any name, at the column's length); the picture
// tree's rows have no "#".
bool BelongsHere(const std::string& name, const std::string& suffix, std::size_t columnSize,
                 bool pictureTree) {
    const std::size_t hash = name.find('#');
    if (pictureTree)
        return hash == std::string::npos;
    if (hash == std::string::npos)
        return false;
    // With a column of 20 characters and the suffix "#CD1@/mnt/", the name "12345678.dcm#CD1@/mn"
    // is exactly 20 long and its tail is the start of the suffix, so it belongs here. A shorter
    // name with the same tail was not cut and is refused.
    const std::string_view tail = std::string_view(name).substr(hash);
    if (tail == suffix)
        return true;
    // A name cut at the column's length keeps the start of its medium's suffix.
    return name.size() == columnSize && tail.size() < suffix.size() &&
           std::string_view(suffix).substr(0, tail.size()) == tail;
}

}  // namespace

int VerifyCommand(Application& app, const std::string& folderText, bool pictureTree,
                  std::ostream& out, std::ostream& err, bool showProgress) {
    if (!DirectoryExists(folderText)) {
        err << "Not a folder: " << folderText << "\n";
        return 2;
    }
    const std::string folder = ArchiveFolder(folderText);
    std::string label;
    if (!pictureTree) {
        // The label is part of every image key on a medium, so without it no row could be matched
        // and the check ends here.
        std::optional<std::string> found = ReadMediumLabel(folder);
        if (!found) {
            err << "Not a medium: " << folder << kMediumLabelFile << " is missing\n";
            return 2;
        }
        label = std::move(*found);
    }
    std::unique_ptr<TDataModule1> tables = TDataModule1::ForCommand(app.program, err);
    TDataModule1& module = *tables;
    Registration registration(app.program, module);
    Progress progress(err, showProgress);
    Findings found;
    // The empty part means 1 of 1: the whole picture tree is checked, whatever share picFolderPart
    // gives a run.
    const ImageFiles files =
        pictureTree ? app.form.PictureTreeFiles(folder, {}) : app.form.MediumFiles(folder);
    // The names of the image rows the walk found.
    std::set<std::string> keysSeen;
    // The length of the image name column, known once the tables are open.
    int columnSize = 0;
    // Cuts a key as the column cuts the stored name, so that both passes compare like with like.
    // columnSize is captured by reference and read at each call; while it is 0 the key stays
    // whole.
    auto rowName = [&](const std::string& key) {
        return columnSize > 0 && key.size() > std::size_t(columnSize)
                   ? key.substr(0, std::size_t(columnSize))
                   : key;
    };
    try {
        // One snapshot for every lookup and the image rows: what another station writes
        // meanwhile is not half seen.
        ReadTransaction snapshot(module.TCPDatabase);
        module.OpenTables();
        columnSize = module.BildTable.FieldByName("bildname").Size();
        // Declared before `ahead` and so destroyed after it: the callbacks given to the read-ahead
        // hold plain pointers to these readers. Each reader is allocated singly, so growing the
        // vector does not move it.
        std::vector<std::unique_ptr<FileReader>> readers;
        ReadAhead::Preparers preparers;
        // As many files in flight as a run of the same kind reads (at least one), parsed
        // on up to four threads (nothing else keeps the check's own thread busy).
        const unsigned reads = std::max(
            1u, pictureTree ? app.form.readsInFlight.pictureTree : app.form.readsInFlight.medium);
        // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into
        // 1.
        const DbRecoverForm::ReadsInFlight::Threads split = DbRecoverForm::ReadsInFlight::For(
            reads, std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
        preparers.open = OpenImageFilesAhead();
        preparers.reads = split.open;
        const unsigned threads = split.prepare;
        // The bound is inclusive, which makes one reader more than there are threads. With two
        // prepare threads, readers 0 and 1 go to them and reader 2 serves the check's own thread.
        for (unsigned i = 0; i <= threads; ++i) {
            readers.push_back(std::make_unique<FileReader>(app.program, app.reader.dictionary));
            ReadAhead::Prepare prepare = [reader = readers.back().get()](
                                             const std::string& p,
                                             std::unique_ptr<OpenedAhead> opened) {
                return reader->Read(p, std::move(opened));
            };
            if (i < threads)
                preparers.threads.push_back(std::move(prepare));
            else
                preparers.run = std::move(prepare);
        }
        ReadAhead ahead(files, std::move(preparers));
        for (const std::string& walked : files.folders()) {
            // Next must come back empty at the end of each folder: that is what keeps the entries
            // in step with `walked`, from which the path is built.
            while (std::optional<ReadAhead::Entry> entry = ahead.Next()) {
                ++found.files;
                progress.Update(found.files);
                const std::string path = walked + entry->name;
                // The cast gives null when nothing was prepared; the file is then read here with
                // the application's reader, and `own` keeps that record alive.
                auto* read = dynamic_cast<ReadFile*>(entry->prepared.get());
                DicomRecordPtr own;
                const tDIcomRec* record = nullptr;
                if (read != nullptr) {
                    record = read->record.get();
                } else {
                    own = app.reader.ReadDicomFile(path);
                    record = own.get();
                }
                if (record == nullptr) {
                    ++found.notImages;
                    progress.Clear();
                    out << "No image: " << path << "\n";
                } else {
                    const std::string key =
                        pictureTree ? entry->name : MediumImageKey(entry->name, label, folder);
                    const Registration::ImageRows rows = registration.LookUpImage(*record, key);
                    using Outcome = Registration::ImageRows::Outcome;
                    // A failed lookup says nothing about the row, so it ends the check instead of
                    // being counted as a missing row.
                    if (rows.outcome == Outcome::DatabaseError)
                        throw EngineError(rows.error);
                    // Noted whether or not the row was found, so a file reported as "No row" does
                    // not turn up again as "No file". Lower case makes the comparison ignore ASCII
                    // case.
                    keysSeen.insert(AsciiLower(rowName(key)));
                    if (rows.outcome == Outcome::Found) {
                        ++found.withRow;
                    } else {
                        ++found.withoutRow;
                        progress.Clear();
                        out << "No row: " << path << "\n";
                    }
                }
                FreeDicomRecord(own);
                // `record` may point into the prepared file, so it must not be used after this
                // hand-back.
                ahead.Recycle(std::move(entry->prepared));
            }
        }
        // The image rows of the medium (or tree) whose file the walk did not find.
        const std::string suffix = "#" + label + "@" + folder;
        // Reads the rows in pages of kImagePage instead of all at once. row[1] is the bildname
        // column of the list given here, and a null name is taken as empty.
        ReadInKeyOrder(module.TCPDatabase.Connection(), "DICBILD.DB", {"BildNr", "bildname"}, 0,
                       kImagePage, [&](std::vector<SqlRow>& page) {
                           for (const SqlRow& row : page) {
                               const std::string name = row[1].value_or(std::string());
                               if (!BelongsHere(name, suffix, std::size_t(std::max(columnSize, 0)),
                                                pictureTree) ||
                                   keysSeen.count(AsciiLower(name)) > 0)
                                   continue;
                               ++found.rowsWithoutFile;
                               progress.Clear();
                               out << "No file: " << name << "\n";
                           }
                       });
    } catch (const TerminateProgram&) {
        // Passed on, because the caller turns it into the program's exit code; other exceptions
        // are kept as text so that the totals so far are still printed.
        throw;
    } catch (const std::exception& e) {
        found.databaseError = e.what();
    }
    progress.Clear();
    out << "Files: " << found.files << "\n"
        << "Files with their image row: " << found.withRow << "\n"
        << "Files without an image row: " << found.withoutRow << "\n"
        << "Files without an image: " << found.notImages << "\n"
        << "Image rows without a file: " << found.rowsWithoutFile << "\n";
    // After a database error the totals cover only what was checked before it, so the status is 1
    // even if they show no mismatch.
    if (!found.databaseError.empty()) {
        err << "Database error: " << found.databaseError << "\n";
        return 1;
    }
    // Files without an image do not affect the status: a medium may hold other files and still
    // match its rows.
    return found.withoutRow > 0 || found.rowsWithoutFile > 0 ? 1 : 0;
}

}  // namespace dbr
