#include "app/file_registration.h"

#include <optional>

#include "database/datmodul.h"
#include "database/deployment_settings.h"
#include "database/engine/session.h"
#include "database/registration.h"
#include "imaging/icon.h"
#include "imaging/icon_pixels.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace dbr {

namespace {

// The operator of the second reader: passes its log lines on; anything else it is asked
// to show or do means the run must read that file itself.
class AheadOperator final : public OperatorInterface {
  public:
    void LogLineAppended(std::string_view line) override { lines.emplace_back(line); }
    MessageButton ShowMessage(const MessageBoxRequest& request) override {
        interactive = true;
        return request.defaultButton;
    }
    void Beep() override { interactive = true; }
    void Exclamation() override { interactive = true; }
    void SetBusyCursor(bool) override { interactive = true; }
    void ProcessMessages() override { interactive = true; }

    std::vector<std::string> lines;
    bool interactive = false;
};

// What the second reader made of one file.
class PreparedRead final : public PreparedFile {
  public:
    ~PreparedRead() override { FreeDicomRecord(record); }

    std::size_t Bytes() const override {
        std::size_t bytes = sizeof(*this);
        for (const std::string& line : lines)
            bytes += sizeof(line) + line.size();
        if (record) {
            bytes += sizeof(tDIcomRec);
            bytes += record->ElementList.size() * sizeof(tElementEntry) +
                     record->ElementList.TextBytes();
        }
        return bytes;
    }

    bool usable = false;  // false: the run reads the file itself
    DicomRecordPtr record;
    std::vector<std::string> lines;
    bool studyDateSet = false;
    std::string studyDate;
    // The objects the file counted, and whether the record's instance number is the count.
    int32_t objectsRead = 0;
    bool instanceNumberCounted = false;
    // The first frame of compressed pixel data, being decoded for the icon.
    FrameDecodePool::Ticket frame;
};

// The longest a group of steps waits for its commit, in milliseconds: [Table Engine]
// GroupCommitMs, 100 when not set or not a number; 0 commits each file's step by itself.
uint32_t GroupCommitMs(const RegistryFile& registry) {
    const std::optional<std::string> text = registry.ReadString(kTableEngineKey, "GroupCommitMs");
    int32_t value = 0;
    if (!text || !TryTextToInt(*text, value) || value < 0)
        return FileRegistration::kDefaultGroupMs;
    return std::min<uint32_t>(static_cast<uint32_t>(value), FileRegistration::kMaxGroupMs);
}

// Never the result of a date conversion: tells whether a parse set the study date.
constexpr char kNoStudyDate = '\x01';

}  // namespace

// A reader of files ahead of the run, one per read-ahead thread, with a program state of
// its own that starts as the run's: the folders, the regional settings and the short date
// format (what reading a file uses). Each file's reading depends on no earlier file's,
// except for the count of objects read, which the run keeps: it adds what each file
// counted, and a record numbered by the count gets the run's number.
struct FileRegistration::AheadReader {
    AheadReader(const Program& main, uint64_t maxFrameBytes, FrameDecodePool* frames)
        : program(ui, clock), reader(program), maxFrameBytes(maxFrameBytes), frames(frames) {
        program.regional = main.regional;
        program.shortDate = main.shortDate;
        program.dirs = main.dirs;
        reader.flags.DeferWorkFiles = true;
    }

    std::unique_ptr<PreparedFile> Read(const std::string& path) {
        if (broken)
            return nullptr;
        auto result = std::make_unique<PreparedRead>();
        const int32_t objectsReadBefore = reader.ObjectsRead;
        ui.lines.clear();
        ui.interactive = false;
        reader.flags.WorkFilesWanted = false;
        program.StudyDateText.assign(1, kNoStudyDate);
        try {
            result->record = reader.ReadDicomFile(path);
        } catch (...) {
            // The reader's state is no longer known to match the run's: the run reads
            // this file and every later one itself.
            broken = true;
        }
        program.log.Clear();
        if (broken)
            return result;
        result->objectsRead = reader.ObjectsRead - objectsReadBefore;
        result->instanceNumberCounted = result->record && reader.InstanceNumberCounted;
        // The frame is decoded from what this parse found, also for a file that the run
        // reads again itself (compressed pixel data asks for the reader's work files):
        // the load takes the frame only when its own parse asks for the same one.
        if (frames && result->record) {
            std::optional<FirstFrameJob> job =
                FirstFrameJobOf(*result->record, maxFrameBytes, kIconEdge);
            if (job && DecodesOnAnyThread(job->format))
                result->frame = frames->Submit(std::move(*job));
        }
        result->usable = !ui.interactive && !reader.flags.WorkFilesWanted;
        // An object of very many elements is not kept waiting in memory: the run reads it
        // again itself.
        if (result->usable && result->Bytes() > kMaxBytesKept)
            result->usable = false;
        if (!result->usable) {
            result->record.reset();
            return result;
        }
        result->lines = std::move(ui.lines);
        result->studyDateSet =
            program.StudyDateText.size() != 1 || program.StudyDateText[0] != kNoStudyDate;
        if (result->studyDateSet)
            result->studyDate = program.StudyDateText;
        return result;
    }

    static constexpr std::size_t kMaxBytesKept = std::size_t{1} << 20;

    AheadOperator ui;
    SteadyClock clock;
    Program program;
    DicomReader reader;
    bool broken = false;
    uint64_t maxFrameBytes;
    FrameDecodePool* frames;  // null: frames are not decoded ahead
};

FileRegistration::~FileRegistration() {
    // Rows held back are written, not dropped, whoever ends the step.
    CommitGroup();
}

FileRegistration::FileRegistration(DbRecoverForm& form, DicomReader& reader, TDataModule1& module,
                                   Registration& registration, TBMForm& bmForm)
    : form_(form),
      program_(form.program),
      reader_(reader),
      module_(module),
      registration_(registration),
      bmForm_(bmForm) {}

void FileRegistration::BeginRegistration() {
    groupMs_ = GroupCommitMs(program_.registry);
    for (Table* table : {&module_.PatTable, &module_.StudyTable, &module_.BildTable}) {
        if (!table->Active())
            table->Open();
    }
}

ReadAhead::Preparers FileRegistration::Preparers(unsigned threads) {
    ahead_.clear();
    frames_.reset();
    if (AsciiUpper(program_.shortDate.pattern()).find("MMM") != std::string::npos)
        return {};
    // A medium's new images get icons: their compressed frames are decoded ahead.
    if (program_.MediaMode && FrameDecodePool::DefaultWorkers() > 0) {
        frames_ = std::make_unique<FrameDecodePool>(FrameDecodePool::DefaultWorkers(),
                                                    kMaxFrameBytesDone, bmForm_.maxFrameBytes);
    }
    auto preparer = [&] {
        auto& ahead = ahead_.emplace_back(
            std::make_unique<AheadReader>(program_, bmForm_.maxFrameBytes, frames_.get()));
        if (reader_.dictionary.size() > 0)
            ahead->reader.dictionary.CopyFrom(reader_.dictionary);
        return [reader = ahead.get()](const std::string& path) { return reader->Read(path); };
    };
    ReadAhead::Preparers preparers;
    for (unsigned i = 0; i < threads; ++i)
        preparers.threads.emplace_back(preparer());
    preparers.run = preparer();
    return preparers;
}

void FileRegistration::RegisterPrepared(const std::string& path, const std::string& fileName,
                                        PreparedFile* prepared) {
    auto* read = dynamic_cast<PreparedRead*>(prepared);
    // The icon takes the frame decoded ahead, whoever reads the file.
    struct AheadFrame {
        FrameDecodePool::Ticket*& current;
        ~AheadFrame() { current = nullptr; }
    } aheadFrame{aheadFrame_};
    aheadFrame_ = read != nullptr && read->frame ? &read->frame : nullptr;
    if (read == nullptr || !read->usable) {
        RegisterFile(path, fileName);
        return;
    }
    for (const std::string& line : read->lines)
        program_.AddLogLine(line);
    if (read->studyDateSet)
        program_.StudyDateText = read->studyDate;
    reader_.ObjectsRead += read->objectsRead;
    if (read->instanceNumberCounted) {
        read->record->InstanceNumber =
            static_cast<int16_t>(static_cast<uint16_t>(reader_.ObjectsRead));
    }
    // The record goes back to the read-ahead's thread with the rest of what it made.
    RegisterRecord(read->record, path, fileName);
}

void FileRegistration::RegisterFile(const std::string& path, const std::string& fileName) {
    DicomRecordPtr record = reader_.ReadDicomFile(path);
    RegisterRecord(record, path, fileName);
    FreeDicomRecord(record);
}

void FileRegistration::RegisterRecord(DicomRecordPtr& record, const std::string& path,
                                      const std::string& fileName) {
    if (!record) {
        // The reader logs only some of the reasons (too small, unreadable); the run log
        // says for every file that it was passed over.
        program_.AddLogLine("No image / skip : " + path);
        return;
    }
    RegisterImage(*record, fileName);
    // What the registration loaded into the record (pixel data, icon bits) goes now.
    FreePixelBuffers(record->PixelBuffers);
    record->IconBits = nullptr;
    record->IconMemory.reset();
}

void FileRegistration::RegisterImage(tDIcomRec& record, const std::string& fileName) {
    // The lookups of the file's patient, study and image and the inserts that follow are
    // one step that no other run's step crosses: it runs in a group that holds the
    // database's writer lock from its first lookup to its commit, so that two runs (or
    // stations) over the same files add each patient, study and image once. A run that
    // waits for the lock longer than the busy timeout leaves the file for the next run.
    if (group_ && GroupDue())
        CommitGroup();
    if (!group_) {
        try {
            group_.emplace(module_.TCPDatabase, Transaction::Locking::Writer);
        } catch (const std::exception&) {
            program_.AddLogLine("Could not add Patient to database");
            return;
        }
        groupStart_ = Clock::now();
        groupFiles_ = 0;
    }
    ++groupFiles_;
    RegisterInGroup(record, fileName);
    // A group in which a statement failed so that it can no longer commit ends at once
    // (see CommitGroup), before later files' steps fail with it.
    if (group_ && (GroupDue() || group_->Aborted()))
        CommitGroup();
}

void FileRegistration::PrefetchLookups(const tDIcomRec& record, const std::string& fileName) {
    // Only a server's round trips are worth saving, and only within a group of files:
    // the answers go when the group commits.
    if (groupMs_ == 0 || readAhead_ == nullptr ||
        module_.TCPDatabase.Connection().dialect() != SqlDialect::PostgreSQL) {
        return;
    }
    auto lookup = [this](const tDIcomRec& r, const std::string& name) {
        return Registration::Lookup{r.PatientID.str(), r.PatientName.str(),
                                    r.StudyInstanceUID.str(),
                                    program_.MediaMode ? ImageKey(name) : name};
    };
    const Registration::Lookup current = lookup(record, fileName);
    if (registration_.Prefetched(current))
        return;
    std::vector<Registration::Lookup> files{current};
    for (const ReadAhead::Ahead& next : readAhead_->Taken()) {
        if (files.size() >= kMaxPrefetched)
            break;
        const auto* read = dynamic_cast<const PreparedRead*>(next.prepared);
        if (read != nullptr && read->usable && read->record)
            files.push_back(lookup(*read->record, *next.name));
    }
    if (files.size() > 1)
        registration_.Prefetch(files);
}

void FileRegistration::RegisterInGroup(tDIcomRec& record, const std::string& fileName) {
    PrefetchLookups(record, fileName);
    if (!registration_.AddPatientAndStudy(&record)) {
        program_.AddLogLine("Could not add Patient to database");
        // What was added before the failure is kept, as each post would be on its own.
        return;
    }
    const std::string key = program_.MediaMode ? ImageKey(fileName) : fileName;
    FrameDecodePool* frames = frames_.get();
    if (!registration_.IsNewImage(key)) {
        // The run is passing over images it has: frames are not decoded ahead meanwhile.
        if (frames != nullptr)
            frames->SetWanted(false);
        program_.AddLogLine("image already in DB");
        form_.CountSkipped();
        return;
    }
    program_.AddLogLine("New Image");
    // An append that failed left no row behind: the image is neither added nor
    // skipped, and gets no icon.
    if (!registration_.AddImage(&record, key, IconName(fileName)))
        return;
    form_.CountAdded();
    // The icon may be written before its row is committed: a run that ends before the
    // commit leaves the icon, and the next run adds the row and keeps the icon it finds.
    if (program_.MediaMode) {
        if (frames != nullptr)
            frames->SetWanted(true);
        DecodedFrame decoded;
        const bool ahead = aheadFrame_ != nullptr && *aheadFrame_;
        if (ahead)
            decoded = aheadFrame_->Take();
        MakeIcon(program_, bmForm_, record, fileName, ahead ? &decoded : nullptr);
    }
}

bool FileRegistration::GroupDue() const {
    return groupFiles_ >= kMaxGroupFiles ||
           Clock::now() - groupStart_ >= std::chrono::milliseconds(groupMs_);
}

void FileRegistration::CommitGroup() noexcept {
    // Other stations may write once the group's lock is gone.
    registration_.ForgetPrefetched();
    if (!group_)
        return;
    const int files = groupFiles_;
    try {
        group_->Commit();
    } catch (const std::exception&) {
        // A database failure in the middle of a group (the server gone, a disk full)
        // loses the group's rows, as a kill would: the next run registers its files.
        try {
            program_.AddLogLine("Could not add Patient to database: the last " +
                                std::to_string(files) + " files are left for the next run");
        } catch (const std::exception&) {
        }
    }
    group_.reset();
    groupFiles_ = 0;
}

void FileRegistration::EndRegistration() noexcept {
    CommitGroup();
}

void FileRegistration::Waiting() {
    CommitGroup();
}

std::chrono::steady_clock::time_point FileRegistration::HoldUntil() const {
    if (!group_ || groupMs_ == 0)
        return {};
    return std::min(groupStart_ + std::chrono::milliseconds(groupMs_),
                    Clock::now() + std::chrono::milliseconds(kMaxHoldMs));
}

std::string FileRegistration::ImageKey(const std::string& fileName) const {
    return fileName + "#" + program_.MediumLabel + "@" + program_.ArchivePath;
}

std::string FileRegistration::IconName(const std::string& fileName) {
    std::string icon = fileName;
    if (!icon.empty())
        icon[0] = 'S';
    return icon;
}

}  // namespace dbr
