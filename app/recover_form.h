#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/read_ahead.h"
#include "platform/image_walk.h"
#include "platform/program.h"

namespace dbr {

// What the scans call for their tables and for each file they visit. The
// registration step fills it; without it a run only counts and logs files.
class RegistrationStep {
  public:
    virtual ~RegistrationStep() = default;
    // Run once at the start of each scan: makes the archive tables ready.
    virtual void BeginRegistration() = 0;
    // Run for every visited entry with its full path and its name as the search gave it.
    virtual void RegisterFile(const std::string& path, const std::string& fileName) = 0;
    // Run once at the end of each scan, also when an error ends it: what the step holds
    // back (files not registered yet) is registered. Must not throw.
    virtual void EndRegistration() noexcept {}
    // Run when the scan is about to wait for its next file: nothing should be held back
    // while it waits.
    virtual void Waiting() {}
    // Until when the scan may wait for its next file before it runs Waiting: by then
    // what the step holds back is due anyway. The default: not at all.
    virtual std::chrono::steady_clock::time_point HoldUntil() const { return {}; }
    // Files the step has taken and not registered yet: each may still add an image.
    virtual int32_t PendingFiles() const { return 0; }

    // A step that can do part of a file's work on other threads gives the scan up to
    // `threads` preparers for it, one per thread, and one for the run's own thread (after
    // BeginRegistration, for one scan); the scan then lists its folders and prepares each
    // file ahead of the run, and hands what was prepared to RegisterPrepared. None (the
    // default) keeps the scan on one thread.
    virtual ReadAhead::Preparers Preparers(unsigned threads) {
        (void)threads;
        return {};
    }
    // Registers a file with what the preparer made of it (null: nothing; the step then
    // does all of it itself). The step may keep what was prepared (it then hands it back
    // to the read-ahead itself); what it leaves, the scan hands back to the read-ahead's
    // thread afterwards, which frees it where it was made.
    virtual void RegisterPrepared(const std::string& path, const std::string& fileName,
                                  std::unique_ptr<PreparedFile>& prepared) {
        (void)prepared;
        RegisterFile(path, fileName);
    }
    // The scan's read-ahead while the scan runs (null otherwise): the step hands back what
    // it kept of the prepared files.
    virtual void SetReadAhead(ReadAhead* ahead) { (void)ahead; }
};

// The main window's controls as the program logic sees them. The window shows
// them; a headless run sets them from its options.
struct FormControls {
    bool RadioButton1Checked = true;  // "Rescan CD/DVD"; else "Rescan Pic-Folder"
    std::string ArchivPfadEditText;   // the medium path field
    std::string Label1;               // the medium label of the last medium run
    std::string Label3 = "0";         // FileCount
    std::string Label5 = "0";         // AddedCount
    std::string Label7 = "0";         // SkippedCount
    std::string Label8 = "------";    // the picture folder
};

// The counters of one scan.
struct RunCounters {
    int32_t FileCount = 0;
    int32_t AddedCount = 0;
    int32_t SkippedCount = 0;
    // Images that could not be registered (the database failed, or their rows could not
    // be written): left for the next run.
    int32_t LeftCount = 0;
    // Files that held no image object (not DICOM, broken, no image): passed over.
    int32_t NotImageCount = 0;
};

// What a run leaves for the operator and for scripts beside its log: how it ended, the
// files it did not visit and the files whose image it could not register.
struct RunReport {
    // The files the scan's folders held when the run ended early (interrupted, or the
    // database went away); -1 when it did not end early.
    int32_t filesInFolders = -1;
    bool interrupted = false;  // ended early by the operator (Ctrl-C, the window's close)
    // The database's reason when it went away (its message, with the alias); empty else.
    std::string databaseReason;
    struct FailedFile {
        std::string path;
        std::string reason;
    };
    // The first kMaxFailedFiles files whose image was left for the next run.
    static constexpr size_t kMaxFailedFiles = 1000;
    std::vector<FailedFile> failedFiles;
    std::string runLogFile;  // the run log file of the run; empty when it has none
    std::string runType;     // "medium" or "pic"
    std::string startedAt;   // ISO 8601, local time
    std::string endedAt;
    bool finished = false;  // it reached its summary
    int32_t NotVisited(const RunCounters& c) const {
        return filesInFolders < 0 ? 0 : std::max(0, filesInFolders - c.FileCount);
    }
};

// How a press of Start ended.
enum class RunOutcome {
    Finished,    // the run reached "Finished"
    NotStarted,  // the medium folder was missing: no scan, no summary, no log file
    Failed,      // an error ended the run: no summary, no "Finished", no log file
    Stopped,     // the window was closed during the run: summary and log file, no "Finished"
    Incomplete,  // the run ended with its summary, but images were left for the next run,
                 // the database went away, or the log file could not be written
};

// The logic of the main window: start-up (installation paths and settings), the
// recovery run with its two scans, and the close. The window and the headless
// mode both drive it.
class DbRecoverForm {
  public:
    static constexpr int32_t kMaxAddedPerRun = 1'000'000;
    static constexpr const char* kCaption = "Pelto DU-Vozuzer-Tool";

    explicit DbRecoverForm(Program& program);

    // The file step and scan-start step; none means files are only counted and logged.
    void SetRegistrationStep(RegistrationStep* step) { registration_ = step; }

    // Start-up of the window: installation paths, the medium path, the recover type
    // and the picture folder label. An error that escapes a step is shown in an error
    // box and skips the remaining steps.
    void FormCreate();
    // Stores the recover type.
    void FormClose();

    // The Start button.
    RunOutcome StartBitBtnClick();
    void MediumScan(const std::string& folder);
    void PicFolderScan();

    // Start-up operations.
    void ReadInstallationPaths();
    struct NetworkPaths {
        std::string NetPicPath;
        std::string NetSmallPicPath;
        std::string NetDBPath;
        bool success = false;
    };
    NetworkPaths ReadNetworkPaths();
    void ReadArchiveConfig();
    void ReadRecoverType();
    void SaveRecoverType();

    // The name of the run log file for the current date and time.
    std::string RunLogFileName() const;

    // Registration raises the counters through these, so the labels follow.
    void CountAdded();
    void CountSkipped();
    void CountLeft(const std::string& path, const std::string& reason);
    void CountNotImage();
    // The database could not be reached again (`reason`: why, as the database said it):
    // the run ends after the current file.
    void DatabaseLost(const std::string& reason);
    bool databaseLost() const { return databaseLost_; }

    // How many files a scan reads at once, ahead of the run, when the registration step
    // can (each on a thread of its own): enough to hide a share's latency, where each open
    // waits for a round trip, and few on a medium, whose drive would seek between them.
    // The registry's ReadsInFlight and MediumReadsInFlight in the program's key set them
    // (0 turns reading ahead off), the environment's DBR_READ_AHEAD both at once; the run's
    // log, counters, rows and icons are the same at any setting.
    struct ReadsInFlight {
        static constexpr unsigned kDefault = 64;
        static constexpr unsigned kMediumDefault = 2;
        // More than this would not fit the run's memory (each has a reader of its own).
        static constexpr unsigned kMax = 128;
        unsigned pictureTree = kDefault;
        unsigned medium = kMediumDefault;

        // The threads for `reads` files in flight: up to `cores` threads that read and
        // parse them, and, when more are to be in flight, `reads` threads of their own that
        // only open them (and read their first bytes) ahead, in the scan's order.
        struct Threads {
            unsigned prepare = 0;
            unsigned open = 0;
        };
        static Threads For(unsigned reads, unsigned cores);
        // The readers beside the run's own thread, which registers: one core fewer than
        // the machine has, at least one and at most two (the registration of what two
        // readers give keeps its thread busy).
        static unsigned ReaderCores();
    };
    ReadsInFlight readsInFlight;

    // Whether a scan lists its folders once before it visits them, to know how many
    // files it will visit (filesToVisit); off by default: the progress line of a
    // headless run on a terminal and the window's progress bar show the total.
    bool countFilesFirst = false;
    // The number of files the current scan found in its folders before it began, or -1
    // when it did not count them (or has not counted them yet).
    int32_t filesToVisit = -1;

    // The share of the 256 picture folders that a picture-folder scan visits, so that
    // several stations share one picture tree: folder i (h1 * 16 + h2, its place in the
    // scan's order) when i mod count == index - 1. A part of more than one logs
    // "Part K of N: M of 256 folders" when its scan starts, and its run log file's name
    // ends in "_partKofN". 1 of 1: every folder.
    struct FolderPart {
        int index = 1;
        int count = 1;
    };
    FolderPart picFolderPart;

    // The image files of each kind of scan, as the run and the archive check visit them:
    // the files of the picture tree below `picDir` (of one part of it), and those of a
    // medium folder. Which names they take is `imageFilePattern`.
    ImageFiles PictureTreeFiles(const std::string& picDir, FolderPart part) const;
    ImageFiles MediumFiles(const std::string& folder) const;
    std::string imageFilePattern = kImageFilePattern;

    // A run in progress ends after its current file.
    void RequestStop() { stopRequested_ = true; }
    bool running() const { return running_; }
    bool stopRequested() const { return stopRequested_; }

    FormControls controls;
    RunCounters counters;
    RunReport report;
    // What the run is waiting for ("reconnecting to the database"); empty while it works.
    std::string activity;
    Program& program;

  private:
    // Visits one folder's files: from the read-ahead when there is one, else from the walk.
    void VisitFolder(const std::string& folder, ReadAhead* ahead, ImageFileWalk* walk);
    // Visits the files in their order, reading ahead when the step can.
    void VisitFiles(const ImageFiles& files);
    // One visited file: counted, logged and handed to the registration step.
    void VisitFile(const std::string& folder, const std::string& name,
                   std::unique_ptr<PreparedFile> prepared, ReadAhead* ahead);
    void AfterFile();
    // The summary lines and the closing message box, after the scan.
    void Summarize();
    void ShowError(const std::string& text);

    RegistrationStep* registration_ = nullptr;
    std::optional<ImageFiles> scannedFiles_;  // the files of the last scan
    std::string logFileError_;                // why the run log file could not be made
    bool running_ = false;
    bool stopRequested_ = false;
    bool databaseLost_ = false;
    uint32_t lastService_ = 0;
};

}  // namespace dbr
