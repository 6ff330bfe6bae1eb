/*
 * Runs a recovery scan over a medium's folder or the picture tree and keeps the counters, labels,
 * log and report that tell how far it came. StartBitBtnClick picks the mode; both scans pass
 * through VisitFiles, which sets up a read-ahead or a plain walk, then VisitFolder for each folder
 * and VisitFile for each file visited. A registration step, when there is one, gets each of these
 * files and may hold some back, so it is flushed at set points. The counters and stopRequested_
 * are tested between files, so a stop takes effect at a file boundary. FormCreate has to fill the
 * folders first, since the settings and the log file are found through PrgDir.
 */
#include "app/recover_form.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/files.h"
#include "platform/ini_profile.h"
#include "platform/media.h"
#include "platform/text.h"

namespace dbr {

namespace {

// How often a run lets the window repaint its counters and log: often enough that
// they never look stuck (at least every 200 ms), rarely enough to cost little.
constexpr uint32_t kServiceIntervalMs = 180;

// The local time now, as "2026-12-31T23:59:59".
std::string LocalTimeIso() {
    const std::time_t now = std::time(nullptr);
    // localtime_r writes into this struct of the caller's, so no static buffer is shared with
    // other threads. The text takes 19 characters and its terminator, well within the 32 below.
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// A file that cannot be opened gives an empty string, just as an empty first line does; `found`
// tells the two apart. It is set before the read, so an empty file still counts as found.
std::string FirstLine(const std::string& path, bool* found = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (found)
        *found = static_cast<bool>(in);
    std::string line;
    if (in) {
        std::getline(in, line);
        // Binary mode and getline leave the carriage return of a CRLF line in place: "abc\r\n" is
        // read as "abc\r" and returned as "abc".
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    return line;
}

// A number of reads in flight: the environment's DBR_READ_AHEAD, else the registry's
// value of that name in the program's key, else the default; at most the maximum.
unsigned ReadsSetting(const RegistryFile& registry, const char* name, unsigned fallback) {
    int32_t value = 0;
    // The environment's value overrides both the picture tree's and the medium's setting, as
    // `name` plays no part in it. Text that is no number, or a negative one, falls through to the
    // registry. Zero is accepted and makes VisitFiles do without the read-ahead.
    if (const char* env = std::getenv("DBR_READ_AHEAD");
        env != nullptr && TryTextToInt(env, value) && value >= 0) {
        // The cast relies on the test for value >= 0: -1 would turn into a huge unsigned number
        // and come out as the maximum.
        return std::min(static_cast<unsigned>(value), DbRecoverForm::ReadsInFlight::kMax);
    }
    std::optional<std::string> text;
    try {
        text = registry.ReadString(kPeltoKey, name);
    } catch (const std::exception&) {
        // Not text: the default.
    }
    if (text && TryTextToInt(*text, value) && value >= 0)
        return std::min(static_cast<unsigned>(value), DbRecoverForm::ReadsInFlight::kMax);
    return fallback;
}

}  // namespace

// Both settings are read once, here; a registry or environment value changed later does not reach
// this form through this code.
DbRecoverForm::DbRecoverForm(Program& program_) : program(program_) {
    readsInFlight.pictureTree =
        ReadsSetting(program.registry, "ReadsInFlight", ReadsInFlight::kDefault);
    readsInFlight.medium =
        ReadsSetting(program.registry, "MediumReadsInFlight", ReadsInFlight::kMediumDefault);
}

// Splits the reads between preparing threads, limited by the cores, and opening threads, needed
// only when the reads outnumber the preparers. With 2 cores, 8 reads give 2 preparing and 8
// opening threads; 2 reads give 2 and 0, so the preparers open the files themselves. Zero reads
// give no threads at all.
DbRecoverForm::ReadsInFlight::Threads DbRecoverForm::ReadsInFlight::For(unsigned reads,
                                                                        unsigned cores) {
    Threads threads;
    threads.prepare = std::min(reads, std::max(cores, 1u));
    threads.open = reads > threads.prepare ? reads : 0;
    return threads;
}

// Gives one or two cores to the readers. hardware_concurrency may return 0 for unknown, which is
// raised to 2 and gives 1; 2 gives 1, and 3 or more give 2.
unsigned DbRecoverForm::ReadsInFlight::ReaderCores() {
    return std::clamp(std::thread::hardware_concurrency(), 2u, 3u) - 1;
}

void DbRecoverForm::ShowError(const std::string& text) {
    program.ShowMessageBox(MessageKind::Error, "Error", text, Buttons(MessageButton::Ok),
                           MessageButton::Ok);
}

// The order matters: ReadInstallationPaths sets PrgDir, from which the other two build their file
// names. An exception skips the steps after it and is shown, not passed on.
void DbRecoverForm::FormCreate() {
    try {
        ReadInstallationPaths();
        ReadArchiveConfig();
        ReadRecoverType();
        controls.Label8 = program.dirs.PicDir;
    } catch (const std::exception& e) {
        ShowError(e.what());
    }
}

void DbRecoverForm::FormClose() {
    SaveRecoverType();
}

// Without the registry key the folders stay as they were, and the check of PrgDir at the end
// decides whether the user is told.
void DbRecoverForm::ReadInstallationPaths() {
    InstallDirs& d = program.dirs;
    if (program.registry.HasKey(kPeltoKey)) {
        // An empty value becomes "/" here, which the length test below turns back into an empty
        // MainDir; the folders derived from it are then relative ones such as "PRG/".
        d.MainDir = program.registry.ReadStringOrEmpty(kPeltoKey, "MainDir") + "/";
        if (d.MainDir.size() < 3)
            d.MainDir.clear();
        d.PrgDir = d.MainDir + "PRG/";
        d.DbDir = d.MainDir + "DB/";
        d.DicomDir = d.MainDir + "Dicom/";
        d.PicDir = d.MainDir + "PIC/";
        d.SmallPicDir = d.MainDir + "SMALLPIC/";

        for (const char* sub : {"Dicom/Multi/UFO/", "Dicom/Multi/DI/"}) {
            const std::string folder = d.MainDir + sub;
            if (!DirectoryExists(folder))
                ForceDirectories(folder);
        }

        // Each network folder replaces its local one only if it exists now, so a share that is
        // partly reachable gives a mix of both. DicomDir has no network counterpart and stays
        // under MainDir.
        try {
            NetworkPaths net = ReadNetworkPaths();
            if (net.success) {
                if (DirectoryExists(net.NetPicPath))
                    d.PicDir = net.NetPicPath;
                if (DirectoryExists(net.NetSmallPicPath))
                    d.SmallPicDir = net.NetSmallPicPath;
                if (DirectoryExists(net.NetDBPath))
                    d.DbDir = net.NetDBPath;
            }
        } catch (const std::exception&) {
            // The local folders stay.
        }

        if (!DirectoryExists(d.DicomDir))
            ForceDirectories(d.DicomDir);
    }

    // A missing program folder is reported but does not end FormCreate, which goes on to read the
    // settings. A failed chdir is tolerated as well.
    if (!d.PrgDir.empty() && DirectoryExists(d.PrgDir)) {
        if (::chdir(d.PrgDir.c_str()) != 0) {
            // The current folder stays as it was.
        }
    } else {
        program.ShowMessage("Error, Program-Path: " + d.PrgDir + " not found!");
    }
}

DbRecoverForm::NetworkPaths DbRecoverForm::ReadNetworkPaths() {
    NetworkPaths net;
    const RegistryFile& reg = program.registry;
    if (!reg.HasKey(kPeltoKey))
        return net;
    net.NetPicPath = reg.ReadStringOrEmpty(kPeltoKey, "NetPicPath");
    net.NetSmallPicPath = reg.ReadStringOrEmpty(kPeltoKey, "NetSmallPicPath");
    net.NetDBPath = reg.ReadStringOrEmpty(kPeltoKey, "NetDBPath");
    // An empty value is left without a slash, so that the test for success below still sees it as
    // not set.
    if (!net.NetPicPath.empty())
        net.NetPicPath = WithTrailingSlash(net.NetPicPath);
    if (!net.NetSmallPicPath.empty())
        net.NetSmallPicPath = WithTrailingSlash(net.NetSmallPicPath);
    // Both picture folders are required, the database folder is not: with NetPicPath alone, none
    // of the network folders is used.
    net.success = !net.NetPicPath.empty() && !net.NetSmallPicPath.empty();
    return net;
}

// The path is cleared first, so without a config file no earlier one remains; the edit field is
// left as it is in that case.
void DbRecoverForm::ReadArchiveConfig() {
    program.ArchivePath.clear();
    const std::string path = program.dirs.PrgDir + "Archiv.cfg";
    if (!FileExists(path))
        return;
    std::string text = FirstLine(path);
    // Only what stands before the first semicolon is the path: "/mnt/a;b" becomes "/mnt/a", and
    // then gets its trailing slash.
    if (size_t semi = text.find(';'); semi != std::string::npos)
        text.erase(semi);
    text = WithTrailingSlash(text);
    program.ArchivePath = text;
    controls.ArchivPfadEditText = text;
}

void DbRecoverForm::ReadRecoverType() {
    IniProfile ini(program.dirs.PrgDir + "recover.ini");
    // -1 stands for a missing entry, which is then written as 0, the medium scan. Any other value
    // that is not 0 selects the picture tree.
    int type = ini.ReadInteger("Settings", "type", -1);
    if (type == -1) {
        ini.WriteInteger("Settings", "type", 0);
        type = 0;
    }
    controls.RadioButton1Checked = type == 0;
}

void DbRecoverForm::SaveRecoverType() {
    IniProfile ini(program.dirs.PrgDir + "recover.ini");
    ini.WriteInteger("Settings", "type", controls.RadioButton1Checked ? 0 : 1);
}

std::string DbRecoverForm::RunLogFileName() const {
    std::string date = program.shortDate.Format(Today());
    // The date follows a format that may hold separators. A slash would be taken for a folder in
    // the path built below, so "31/12/2026" becomes "31-12-2026".
    for (char& c : date) {
        if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
            c == '>' || c == '|') {
            c = '-';
        }
    }
    std::string part;
    // The suffix, such as "_part2of4", keeps runs over different parts from sharing a log file
    // when they start at the same time.
    if (picFolderPart.count > 1)
        part = "_part" + std::to_string(picFolderPart.index) + "of" +
               std::to_string(picFolderPart.count);
    return program.dirs.PrgDir + "RecoverLog/Recover_" + date + "_" + FormatTimeDotted(Now()) +
           part + ".txt";
}

// Messages are processed throughout a run, so a second click can enter here before the first call
// has returned. The guard turns it away before it touches the counters or the report of the run in
// progress.
RunOutcome DbRecoverForm::StartBitBtnClick() {
    if (running_)
        return RunOutcome::NotStarted;  // no nested run
    running_ = true;
    stopRequested_ = false;
    databaseLost_ = false;
    // Clears running_ on every way out, exceptions included. It is declared after the guard, so a
    // call that is turned away does not clear the flag of the run still going on.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{running_};

    for (std::string* label : {&controls.Label3, &controls.Label5, &controls.Label7})
        label->assign(1, '0');
    filesToVisit = -1;  // until this run's scan has counted its files
    counters = RunCounters{};
    report = RunReport{};
    report.startedAt = LocalTimeIso();
    report.runType = controls.RadioButton1Checked ? "medium" : "pic";
    program.ui.ProcessMessages();
    lastService_ = program.clock.TickCount();
    // The run's log file is made when its scan begins and gets each line as it comes.
    const auto startLogFile = [this] {
        const std::string folder = program.dirs.PrgDir + "RecoverLog/";
        try {
            if (!DirectoryExists(folder))
                ForceDirectories(folder);
        } catch (const std::exception&) {
            // Making the file below reports the failure.
        }
        // A log file that cannot be made does not stop the scan: the error is kept, shown after
        // the summary, and makes the outcome Incomplete.
        std::string error;
        if (program.log.StartFile(RunLogFileName(), &error))
            report.runLogFile = program.log.filePath();
        else
            logFileError_ = error;
    };
    logFileError_.clear();
    try {
        if (controls.RadioButton1Checked) {
            // Text in the edit field wins over the path from the config file; an empty field
            // leaves that path in use.
            if (!controls.ArchivPfadEditText.empty())
                program.ArchivePath = controls.ArchivPfadEditText;
            if (program.ArchivePath.empty() || !DirectoryExists(program.ArchivePath)) {
                program.ui.Beep();
                program.ShowMessage("Path not found :" + program.ArchivePath);
                return RunOutcome::NotStarted;
            }
            program.ArchivePath = ArchiveFolder(program.ArchivePath);
            // A missing label file is only reported; the scan goes on without it. The path check
            // above, in contrast, ends the run before any log file is made.
            const std::string wormPath = program.ArchivePath + kMediumLabelFile;
            if (!FileFound(wormPath))
                program.ShowMessage("Not found :" + wormPath);
            program.MediaMode = true;
            // Without a label file the label of the last medium run stays.
            if (std::optional<std::string> label = ReadMediumLabel(program.ArchivePath))
                program.MediumLabel = std::move(*label);
            controls.Label1 = program.MediumLabel;
            startLogFile();
            MediumScan(program.ArchivePath);
        } else {
            program.MediaMode = false;
            startLogFile();
            PicFolderScan();
        }
    } catch (const TerminateProgram&) {
        // Rethrown rather than turned into Failed, so the caller sees it; Reset still clears
        // running_ on the way.
        program.log.DiscardFile();
        throw;  // its message has been shown; the program ends
    } catch (const std::exception& e) {
        // The file's name leaves the report together with the file, so the report of a failed run
        // does not point to a log that was discarded.
        program.log.DiscardFile();
        report.runLogFile.clear();
        program.ui.ProcessMessages();
        ShowError(e.what());
        report.endedAt = LocalTimeIso();
        return RunOutcome::Failed;
    }
    Summarize();

    // Summarize comes first because its totals are log lines too, and the file is finished only
    // after them. An error from starting the file skips FinishFile in the test below, so that
    // first error is the one shown.
    std::string error = logFileError_;
    const bool saved = error.empty() && program.log.FinishFile(&error);
    if (!saved) {
        program.log.FinishFile();
        ShowError(error);
    }
    report.endedAt = LocalTimeIso();
    report.finished = true;
    // Tested before stopRequested_, because DatabaseLost sets that flag as well: the other way
    // round, a lost database would be returned as Stopped.
    if (databaseLost_ || counters.LeftCount > 0 || !saved)
        return RunOutcome::Incomplete;
    return stopRequested_ ? RunOutcome::Stopped : RunOutcome::Finished;
}

void DbRecoverForm::Summarize() {
    // A run that ended early says how far it came: the files its folders hold now.
    if (stopRequested_) {
        // Counted afresh, since the scan may not have counted its files first; AfterFile keeps the
        // window repainted meanwhile. Without a scan there is nothing to count and the result is
        // 0.
        const int32_t inFolders =
            scannedFiles_ ? CountImageFiles(*scannedFiles_, [this] { AfterFile(); }) : 0;
        // Files may have gone since they were visited: with 120 visited and 100 there now, the
        // total is 120, so it is never below the number visited.
        report.filesInFolders = std::max(inFolders, counters.FileCount);
        report.interrupted = !databaseLost_;
        const std::string line =
            std::string(databaseLost_ ? "Ended early" : "Interrupted") + " after " +
            std::to_string(counters.FileCount) + " of " + std::to_string(report.filesInFolders) +
            " files: " + std::to_string(report.NotVisited(counters)) + " not visited";
        program.AddLogLine(line);
    }
    program.AddLogLine("Files: " + controls.Label3);
    program.AddLogLine("Images added to DB: " + controls.Label5);
    program.AddLogLine("Images skipped: " + controls.Label7);
    const int32_t left = counters.LeftCount;
    if (left > 0)
        program.AddLogLine("Images left for the next run: " + std::to_string(left));
    program.ui.ProcessMessages();
    const std::string leftText = std::to_string(left) + (left == 1 ? " image is" : " images are") +
                                 " left for the next run: " + (left == 1 ? "it" : "they") +
                                 " could not be registered.";
    // A lost database gets an error box and a run to the end a closing message; a run that was
    // merely stopped gets no box, only its log lines.
    if (databaseLost_) {
        const int32_t notVisited = report.NotVisited(counters);
        ShowError(report.databaseReason + "; the run ended early after " +
                  std::to_string(counters.FileCount) + " of " +
                  std::to_string(report.filesInFolders) + " files (" + std::to_string(notVisited) +
                  (notVisited == 1 ? " file" : " files") + " not visited). " + leftText);
    } else if (!stopRequested_) {
        if (left > 0) {
            program.ShowMessageBox(MessageKind::Warning, Program::kTitle, "Finished. " + leftText,
                                   Buttons(MessageButton::Ok), MessageButton::Ok);
        } else {
            program.ShowMessage("Finished");
        }
    }
}

void DbRecoverForm::CountAdded() {
    ++counters.AddedCount;
    controls.Label5 = std::to_string(counters.AddedCount);
}

void DbRecoverForm::CountSkipped() {
    ++counters.SkippedCount;
    controls.Label7 = std::to_string(counters.SkippedCount);
}

// The count goes on after the list of failed files is full, so LeftCount may be larger than the
// list.
void DbRecoverForm::CountLeft(const std::string& path, const std::string& reason) {
    ++counters.LeftCount;
    if (report.failedFiles.size() < RunReport::kMaxFailedFiles)
        report.failedFiles.push_back({path, reason});
}

void DbRecoverForm::CountNotImage() {
    ++counters.NotImageCount;
}

// Keeps the first reason, as later failures are likely to follow from it. Setting stopRequested_
// ends the scan through the same test as a user's stop, and databaseLost_ lets Summarize tell the
// two apart.
void DbRecoverForm::DatabaseLost(const std::string& reason) {
    if (!databaseLost_)
        report.databaseReason = reason;
    databaseLost_ = true;
    stopRequested_ = true;
}

void DbRecoverForm::AfterFile() {
    // Let the window repaint its counters and log now and then, and take a close.
    const uint32_t now = program.clock.TickCount();
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0xC4 it is
    // 212, which is past the interval of 180.
    if (static_cast<uint32_t>(now - lastService_) >= kServiceIntervalMs) {
        lastService_ = now;
        program.ui.ProcessMessages();
    }
}

void DbRecoverForm::VisitFile(const std::string& folder, const std::string& name,
                              std::unique_ptr<PreparedFile> prepared, ReadAhead* ahead) {
    // Counted before it is registered, so a file whose registration throws is included in
    // FileCount.
    ++counters.FileCount;
    controls.Label3 = std::to_string(counters.FileCount);
    // The two are joined as they are, so the folder has to end in a slash.
    const std::string path = folder + name;
    program.AddLogLine(path);
    if (registration_ != nullptr)
        registration_->RegisterPrepared(path, name, prepared);
    // The step gets `prepared` itself and may move it out. Only what it left behind is recycled
    // here, and the pointer is empty otherwise.
    if (ahead != nullptr && prepared)
        ahead->Recycle(std::move(prepared));
}

// Takes its names from one source, `ahead` or `walk`, and the other is null. Both stand at the
// folder's first file on entry and have to be past its end on return, unless the scan is over.
void DbRecoverForm::VisitFolder(const std::string& folder, ReadAhead* ahead, ImageFileWalk* walk) {
    auto next = [&]() -> std::optional<ReadAhead::Entry> {
        if (ahead != nullptr)
            return ahead->Next();
        // The walk marks a folder's end with a step that has no name. It is turned into nullopt,
        // as ReadAhead::Next gives it, so the loop below need not know its source.
        std::optional<ImageFileWalk::Step> step = walk->Next();
        if (!step || !step->name)
            return std::nullopt;
        return ReadAhead::Entry{std::move(*step->name), nullptr};
    };
    // The files the step holds back may each still add an image: before they could reach
    // the cap, they are registered, so that no file is visited once it is reached.
    const auto ended = [&] {
        // With room for three more images and three files held back, the held files are registered
        // now. AddedCount is read again afterwards, as some of them may not have added an image.
        if (registration_ != nullptr && counters.AddedCount < kMaxAddedPerRun &&
            counters.AddedCount + registration_->PendingFiles() >= kMaxAddedPerRun) {
            registration_->Waiting();
        }
        // Reaching the cap does not set stopRequested_, so the summary treats such a run as one
        // that went to its end.
        return counters.AddedCount >= kMaxAddedPerRun || stopRequested_;
    };
    // Files the step holds are registered before the run would wait for the next one
    // longer than they may wait: also at a folder's end, where the next folder's first
    // file may be long in coming.
    const auto waitForNext = [&] {
        if (registration_ != nullptr && ahead != nullptr && registration_->PendingFiles() > 0 &&
            !ahead->WaitReady(registration_->HoldUntil())) {
            registration_->Waiting();
        }
    };
    waitForNext();
    std::optional<ReadAhead::Entry> entry = next();
    // The next entry is fetched before ended() is tested, so an early end can leave one fetched
    // file unvisited and uncounted. This flag records whether the source has passed the folder's
    // end, which the draining below depends on.
    bool folderEnded = !entry;
    while (entry && !ended()) {
        VisitFile(folder, entry->name, std::move(entry->prepared), ahead);
        waitForNext();
        entry = next();
        folderEnded = !entry;
        program.AddLogLine("");
        AfterFile();
    }
    // The walk of a scan that visits no more of this folder's files goes on at the next
    // folder (whose files are searched, and not visited once the scan has ended).
    if (walk != nullptr && !folderEnded) {
        // Names carry no folder, so without this the rest of this folder's names would be given
        // out in the next call and joined to the wrong folder. The read-ahead needs no such
        // draining, since after Stop its Next gives nullopt.
        for (auto rest = walk->Next(); rest && rest->name; rest = walk->Next()) {
        }
    }
    // A scan that ends early visits nothing more, in this folder or any later one.
    if (ahead != nullptr && ended())
        ahead->Stop();
}

void DbRecoverForm::VisitFiles(const ImageFiles& files) {
    // Stays -1 unless the files are counted first, so an unknown total is not mistaken for zero
    // files. The file set is kept as well, for Summarize to count after an early end.
    filesToVisit = -1;
    scannedFiles_ = files;
    if (countFilesFirst) {
        // A long listing keeps the window repainted.
        filesToVisit = CountImageFiles(files, [this] { AfterFile(); });
    }
    const unsigned reads =
        files.form() == ImageFiles::Form::Medium ? readsInFlight.medium : readsInFlight.pictureTree;
    const ReadsInFlight::Threads threads = ReadsInFlight::For(reads, ReadsInFlight::ReaderCores());
    ReadAhead::Preparers preparers;
    // Without a step, or with zero reads, the list of preparing threads stays empty, and that
    // selects the plain walk below.
    if (registration_ != nullptr && reads > 0)
        preparers = registration_->Preparers(threads.prepare);
    // Set after the step has made its preparers, because that assignment replaces the whole struct
    // and would overwrite an earlier value.
    preparers.reads = threads.open;
    std::optional<ReadAhead> ahead;
    std::optional<ImageFileWalk> walk;
    if (!preparers.threads.empty())
        ahead.emplace(files, std::move(preparers));
    else
        walk.emplace(files);
    // The step's rows are all written when the scan ends, however it ends, and before
    // anything is shown.
    struct End {
        // Declared after `ahead` and so destroyed before it: EndRegistration can still use the
        // read-ahead, and the step then lets go of its pointer before the object is gone.
        RegistrationStep* step;
        ~End() {
            if (step != nullptr) {
                step->EndRegistration();
                step->SetReadAhead(nullptr);
            }
        }
    } end{registration_};
    if (registration_ != nullptr)
        registration_->SetReadAhead(ahead ? &*ahead : nullptr);
    // The loop has to follow the order in which the source walks the folders, since each name is
    // joined to the folder the loop is at. After an early end the remaining folders are still
    // passed through, but none of their files is visited.
    for (const std::string& folder : files.folders())
        VisitFolder(folder, ahead ? &*ahead : nullptr, walk ? &*walk : nullptr);
    // What the step still holds is registered here, where an error of it (an icon that
    // cannot be written) ends the run as any file's error does.
    if (registration_ != nullptr)
        registration_->Waiting();
}

ImageFiles DbRecoverForm::PictureTreeFiles(const std::string& picDir, FolderPart part) const {
    // A count below 1 means no valid part was given and falls back to the default part, whatever
    // the index says.
    if (part.count < 1)
        part = {};
    return ImageFiles::PictureTree(picDir, part.index, part.count, imageFilePattern);
}

ImageFiles DbRecoverForm::MediumFiles(const std::string& folder) const {
    return ImageFiles::Medium(folder, imageFilePattern);
}

void DbRecoverForm::MediumScan(const std::string& folder) {
    if (registration_ != nullptr)
        registration_->BeginRegistration();
    // Reset here as well as at the start of the run, and after BeginRegistration, so the visits
    // start from zero whatever came before.
    counters = RunCounters{};
    VisitFiles(MediumFiles(folder));
}

void DbRecoverForm::PicFolderScan() {
    if (registration_ != nullptr)
        registration_->BeginRegistration();
    counters = RunCounters{};
    // A copy is adjusted, so the form's own setting stays as it was given.
    FolderPart part = picFolderPart;
    if (part.count < 1)
        part = {};
    // Made before the first visit, so that the log can say how many folders this part covers ahead
    // of the files' own lines.
    const ImageFiles files = PictureTreeFiles(program.dirs.PicDir, part);
    if (part.count > 1) {
        program.AddLogLine("Part " + std::to_string(part.index) + " of " +
                           std::to_string(part.count) + ": " +
                           std::to_string(files.folders().size()) + " of 256 folders");
    }
    VisitFiles(files);
}

}  // namespace dbr
