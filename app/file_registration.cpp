#include "app/file_registration.h"

#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "database/datmodul.h"
#include "database/deployment_settings.h"
#include "database/engine/session.h"
#include "database/registration.h"
#include "imaging/icon.h"
#include "imaging/icon_pixels.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/media.h"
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

// Reads the file with the run's reader; `own` tells whether its object gave a study date.
// Without one the study date text stays what it was.
DicomRecordPtr ReadNoting(DicomReader& reader, const std::string& path, std::string& studyDate,
                          bool& own) {
    const std::string before = studyDate;
    studyDate.assign(1, kNoStudyDate);
    DicomRecordPtr record;
    try {
        record = reader.ReadDicomFile(path);
    } catch (...) {
        studyDate = before;
        throw;
    }
    own = studyDate.size() != 1 || studyDate[0] != kNoStudyDate;
    if (!own)
        studyDate = before;
    return record;
}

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

    std::unique_ptr<PreparedFile> Read(const std::string& path,
                                       std::unique_ptr<OpenedAhead> opened) {
        if (broken)
            return nullptr;
        GiveOpened(reader.Stream, std::move(opened));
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
            if (job)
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

namespace {

// The line of a file whose image could not be registered now.
constexpr const char* kLeftLine = "Not registered: left for the next run";

std::size_t RecordBytes(const tDIcomRec& record) {
    return sizeof(tDIcomRec) + record.ElementList.size() * sizeof(tElementEntry) +
           record.ElementList.TextBytes();
}

}  // namespace

FileRegistration::QueuedFile::~QueuedFile() {
    FreeDicomRecord(ownRecord);
}

FileRegistration::~FileRegistration() {
    // Files read and not registered yet are registered, not dropped, whoever ends the step.
    EndRegistration();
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
    sqlite_ = module_.TCPDatabase.Connection().dialect() == SqlDialect::SQLite;
    failedTries_ = 0;
    databaseLost_ = false;
    lookUpLeftFiles_ = true;
    try {
        for (Table* table : {&module_.PatTable, &module_.StudyTable, &module_.BildTable}) {
            if (!table->Active())
                table->Open();
        }
    } catch (const TerminateProgram&) {
        throw;
    } catch (const std::exception& e) {
        // Said as at start: which database, why, and what to do.
        throw std::runtime_error(TablesProblem(module_.TCPDatabase, e.what()));
    }
}

ReadAhead::Preparers FileRegistration::Preparers(unsigned threads) {
    ahead_.clear();
    frames_.reset();
    if (AsciiUpper(program_.shortDate.pattern()).find("MMM") != std::string::npos)
        return {};
    // A medium's new images get icons: their compressed frames are decoded ahead.
    if (program_.MediaMode)
        frames_ = std::make_unique<FrameDecodePool>(kMaxFrameBytesDone, bmForm_.maxFrameBytes);
    auto preparer = [&] {
        auto& ahead = ahead_.emplace_back(
            std::make_unique<AheadReader>(program_, bmForm_.maxFrameBytes, frames_.get()));
        if (reader_.dictionary.size() > 0)
            ahead->reader.dictionary.CopyFrom(reader_.dictionary);
        return
            [reader = ahead.get()](const std::string& path, std::unique_ptr<OpenedAhead> opened) {
                return reader->Read(path, std::move(opened));
            };
    };
    ReadAhead::Preparers preparers;
    for (unsigned i = 0; i < threads; ++i)
        preparers.threads.emplace_back(preparer());
    preparers.run = preparer();
    preparers.open = OpenImageFilesAhead();
    return preparers;
}

void FileRegistration::RegisterPrepared(const std::string& path, const std::string& fileName,
                                        std::unique_ptr<PreparedFile>& prepared) {
    auto* read = dynamic_cast<PreparedRead*>(prepared.get());
    if (read == nullptr || !read->usable) {
        // The run reads the file itself; the frame decoded ahead (from the same parse)
        // stays with what was prepared, for the icon.
        bool ownStudyDate = false;
        DicomRecordPtr record = ReadNoting(reader_, path, program_.StudyDateText, ownStudyDate);
        if (!record) {
            program_.AddLogLine("No image / skip : " + path);
            form_.CountNotImage();
            return;
        }
        tDIcomRec* object = record.get();
        Queue(path, fileName, ownStudyDate, std::move(record),
              read != nullptr ? std::move(prepared) : nullptr, object);
    } else {
        for (const std::string& line : read->lines)
            program_.AddLogLine(line);
        if (read->studyDateSet)
            program_.StudyDateText = read->studyDate;
        reader_.ObjectsRead += read->objectsRead;
        if (read->instanceNumberCounted && read->record) {
            read->record->InstanceNumber =
                static_cast<int16_t>(static_cast<uint16_t>(reader_.ObjectsRead));
        }
        if (!read->record) {
            // The reader logs only some of the reasons (too small, unreadable); the run log
            // says for every file that it was passed over.
            program_.AddLogLine("No image / skip : " + path);
            form_.CountNotImage();
            return;
        }
        tDIcomRec* object = read->record.get();
        const bool ownStudyDate = read->studyDateSet;
        Queue(path, fileName, ownStudyDate, nullptr, std::move(prepared), object);
    }
    if (Due())
        RegisterQueued(groupMs_ == 0);
}

void FileRegistration::RegisterFile(const std::string& path, const std::string& fileName) {
    std::unique_ptr<PreparedFile> none;
    RegisterPrepared(path, fileName, none);
}

void FileRegistration::RegisterImage(tDIcomRec& record, const std::string& fileName) {
    Queue(fileName, fileName, true, nullptr, nullptr, &record);
    RegisterQueued(true);
}

void FileRegistration::Queue(const std::string& path, const std::string& fileName,
                             bool ownStudyDate, DicomRecordPtr ownRecord,
                             std::unique_ptr<PreparedFile> prepared, tDIcomRec* record) {
    // From now on the scan's output waits for this file's registration.
    if (queue_.empty()) {
        held_.Clear();
        program_.held = &held_;
    }
    QueuedFile& file = queue_.emplace_back();
    file.path = path;
    file.fileName = fileName;
    file.ownRecord = std::move(ownRecord);
    file.prepared = std::move(prepared);
    file.record = record;
    file.studyDate = program_.StudyDateText;
    // Its keys are made now, before its group takes the writer lock.
    if (record != nullptr)
        LookupOf(file);
    file.iconName = IconName(fileName);
    file.ownStudyDate = ownStudyDate;
    file.mark = held_.size();
    file.bytes = file.prepared ? file.prepared->Bytes() : RecordBytes(*record);
    file.queuedAt = Clock::now();
    queuedBytes_ += file.bytes;
}

bool FileRegistration::Due() const {
    if (queue_.empty())
        return false;
    return groupMs_ == 0 || queue_.size() >= static_cast<std::size_t>(kMaxGroupFiles) ||
           queuedBytes_ >= kMaxQueuedBytes ||
           Clock::now() - queue_.front().queuedAt >= std::chrono::milliseconds(groupMs_);
}

void FileRegistration::RegisterQueued(bool all) {
    while (!queue_.empty()) {
        // While other programs have their turn at the lock, the scan goes on reading.
        if (!all && queue_.size() < kMaxQueuedFiles && queuedBytes_ < kMaxQueuedBytes &&
            !databaseLost_ && module_.TCPDatabase.LockFreeUntil() > Clock::now()) {
            return;
        }
        // Files whose group has committed already (their output was cut short by an
        // error) are not registered again.
        std::size_t committed = 0;
        while (committed < queue_.size() && queue_[committed].committed)
            ++committed;
        Release(committed > 0 ? committed : RegisterGroup(queue_.size()));
        if (!all)
            return;
    }
}

const Registration::Lookup& FileRegistration::LookupOf(QueuedFile& file) const {
    if (!file.lookup) {
        const tDIcomRec& r = *file.record;
        file.lookup = Registration::Lookup{
            r.PatientID.str(), r.PatientName.str(), registration_.StoredStudyUid(r),
            program_.MediaMode ? ImageKey(file.fileName) : file.fileName, file.studyDate};
    }
    return *file.lookup;
}

std::vector<int64_t> FileRegistration::LockKeys(std::size_t count, bool everyPatient) {
    std::vector<int64_t> keys;
    // SQLite's write lock is the whole database's: it has no keys to tell apart.
    if (sqlite_)
        return keys;
    for (std::size_t i = 0; i < count; ++i) {
        const Registration::Lookup& lookup = LookupOf(queue_[i]);
        keys.push_back(registration_.ImageLockKey(lookup.imageKey));
        if (everyPatient)
            keys.push_back(registration_.PatientLockKey(lookup.patientId));
    }
    return keys;
}

std::vector<bool> FileRegistration::CreatePatientsAndStudies(std::size_t count, HeldOutput* held) {
    std::vector<bool> added(count, false);
    std::vector<Registration::Lookup> lookups;
    for (std::size_t i = 0; i < count; ++i)
        lookups.push_back(LookupOf(queue_[i]));
    const std::vector<bool> writes = registration_.RowsToWrite(lookups);
    std::vector<int64_t> keys;
    std::vector<Registration::Lookup> files;
    std::vector<std::size_t> indices;
    std::set<std::string> studies;  // one file of each study does
    for (std::size_t i = 0; i < count; ++i) {
        const std::string study =
            lookups[i].patientId + '\x1f' + lookups[i].patientName + '\x1f' + lookups[i].studyUid;
        // A file without a study date of its own takes the text that the registration of
        // the file before it leaves: its rows are added by its step in the group, in turn.
        if (!writes[i] || !queue_[i].ownStudyDate || !studies.insert(study).second)
            continue;
        keys.push_back(registration_.PatientLockKey(lookups[i].patientId));
        files.push_back(lookups[i]);
        indices.push_back(i);
    }
    if (indices.empty())
        return added;
    Database& db = module_.TCPDatabase;
    // What these steps say is said again by the group's.
    HeldOutput said;
    struct End {
        FileRegistration& step;
        HeldOutput* held;
        ~End() {
            step.program_.held = held;
            step.registration_.CreationsOnly(false);
        }
    } end{*this, held};
    try {
        // The locks go with the first lookups: they are held from that exchange to the
        // commit's.
        Transaction rows(db, Transaction::Locking::WriterWithNext, std::move(keys));
        registration_.RestrictWrites(std::nullopt);
        registration_.CreationsOnly(true);
        // The patients first, sent together; then, with the patients' rows looked up
        // again, their studies, sent with the commit.
        registration_.Prefetch(files, false);
        bool anyAdded = false;
        for (const bool studies : {false, true}) {
            if (studies && anyAdded)
                registration_.Prefetch(files, false);
            for (const std::size_t i : indices) {
                program_.held = &said;
                program_.StudyDateText = queue_[i].studyDate;
                if (studies) {
                    registration_.AddPatientAndStudy(queue_[i].record);
                } else {
                    added[i] = registration_.AddMissingPatient(*queue_[i].record);
                    anyAdded = anyAdded || added[i];
                }
                if (db.Broken() || rows.Aborted())
                    throw EngineError("The patients and studies were not added");
            }
        }
        registration_.ForgetPrefetched();
        rows.Commit();
    } catch (const std::exception&) {
        // The group looks up again and takes the locks it finds it needs.
        registration_.AfterRollback();
        added.assign(count, false);
    }
    return added;
}

std::size_t FileRegistration::RegisterGroup(std::size_t limit) {
    limit = std::min(limit, queue_.size());
    if (databaseLost_) {
        for (std::size_t i = 0; i < limit; ++i)
            Leave(queue_[i]);
        return limit;
    }
    Database& db = module_.TCPDatabase;
    // The files' steps see the study date each file was read with; the scan goes on with
    // its own afterwards.
    struct Restore {
        Program& program;
        HeldOutput* held;
        std::string studyDate;
        ~Restore() {
            program.held = held;
            program.StudyDateText = std::move(studyDate);
        }
    } restore{program_, program_.held, program_.StudyDateText};
    struct Unrestrict {
        Registration& registration;
        ~Unrestrict() {
            registration.RestrictWrites(std::nullopt);
            registration.DeferWrites(false);
        }
    } unrestrict{registration_};
    // A group that only looks up (a rescan of what is registered) takes no lock at all; one
    // whose first write finds another writer came first is done again holding the lock.
    Transaction::Locking locking = Transaction::Locking::Optimistic;
    // On a server, patients and studies that the group's files lack are added first, each
    // patient's under its lock, in a transaction that holds them no longer than that
    // takes. Then the group holds the locks of its images only: a step that finds it must
    // add a patient or study after all (another station's commit came between) has the
    // group done again with every patient's lock. The image rows and the marks of the
    // patients found go to the server together, unless a failed statement must be told
    // apart; the marks, which no lookup depends on, after the group's commit.
    bool everyPatient = false;
    bool deferWrites = !sqlite_;
    // The files that added their patient before the group, in any attempt: the group's
    // step finds that patient and, as the step that added it would, does not mark it.
    std::vector<bool> added(limit, false);
    // A group done again starts from the study date text it started from.
    const std::optional<std::string> studyDateBefore = registeredStudyDate_;
    for (;;) {
        registeredStudyDate_ = studyDateBefore;
        std::size_t count = 0;
        std::size_t failedAt = limit;
        bool conflict = false;
        std::string fault;
        for (std::size_t i = 0; i < limit; ++i) {
            queue_[i].output.Clear();
            queue_[i].outcome = QueuedFile::Outcome::NotRegistered;
            queue_[i].newImageAt = QueuedFile::kNoNewImage;
        }
        if (!sqlite_ && !everyPatient) {
            const std::vector<bool> now = CreatePatientsAndStudies(limit, restore.held);
            for (std::size_t i = 0; i < now.size() && i < added.size(); ++i)
                added[i] = added[i] || now[i];
        }
        std::optional<Transaction> group;
        try {
            registration_.RestrictWrites(
                everyPatient || sqlite_ ? std::nullopt : std::optional(std::vector<int64_t>{}));
            registration_.DeferWrites(deferWrites);
            group.emplace(db, locking, LockKeys(limit, everyPatient));
        } catch (const std::exception& e) {
            if (!db.Broken()) {
                // The lock was not had within the busy timeout (another writer holds it
                // that long): these files are left for the next run, the run goes on.
                for (std::size_t i = 0; i < limit; ++i)
                    queue_[i].output.Line("Could not add Patient to database");
                return limit;
            }
        }
        try {
            if (!group)
                throw EngineError(db.FaultMessage());
            // On SQLite the lock is the whole database's, and other programs wait for it
            // from the group's first write on: the group ends when the connection says
            // their turn is due.
            while (count < limit) {
                PrefetchLookups(count);
                if (count < added.size() && added[count])
                    registration_.SkipNextMark();
                RegisterQueuedFile(queue_[count]);
                program_.held = restore.held;
                ++count;
                if (db.Broken())
                    break;
                if (group->Conflict() || registration_.LockWanted()) {
                    conflict = true;
                    break;
                }
                // A statement failed so that the transaction can no longer commit.
                if (group->Aborted()) {
                    failedAt = count - 1;
                    break;
                }
                if (sqlite_ && db.Connection().TurnDue())
                    break;
            }
            if (failedAt == limit && !conflict) {
                try {
                    db.Connection().RunDeferred();
                } catch (const EngineError&) {
                    if (!db.Broken())
                        failedAt = count - 1;
                }
            }
            if (db.Broken())
                throw EngineError(db.FaultMessage());
            if (failedAt == limit && !conflict) {
                group->Commit();
                registration_.ForgetPrefetched();
                try {
                    registration_.WriteMarks();
                } catch (const std::exception&) {
                    // The rows are committed; the next run that finds the patients marks
                    // them.
                    registration_.AfterRollback();
                }
                for (std::size_t i = 0; i < count; ++i)
                    queue_[i].committed = true;
                if (failedTries_ > 0) {
                    failedTries_ = 0;
                    LogNow("The database is reachable again: the files are registered again.");
                }
                return count;
            }
        } catch (const std::exception& e) {
            program_.held = restore.held;
            fault = db.Broken() ? db.FaultMessage() : std::string();
            if (fault.empty())
                fault = e.what();
        }
        group.reset();
        registration_.AfterRollback();
        if (conflict && fault.empty()) {
            locking = Transaction::Locking::Writer;
            everyPatient = registration_.LockWanted() || everyPatient;
            continue;
        }
        if (fault.empty() && deferWrites) {
            // The failed statement may be an image row sent with a later one: the group is
            // done again with each row on its own, which tells the file.
            deferWrites = false;
            continue;
        }
        if (fault.empty()) {
            // A statement failed and took the group's transaction with it: the files
            // before it are registered again without it, then the file alone.
            if (failedAt > 0) {
                limit = failedAt;
                continue;
            }
            QueuedFile& file = queue_.front();
            file.outcome = QueuedFile::Outcome::NotRegistered;
            file.output.Line(kLeftLine);
            return 1;
        }
        if (!Recover(fault)) {
            for (QueuedFile& file : queue_)
                Leave(file);
            return queue_.size();
        }
    }
}

void FileRegistration::LogNow(const std::string& line) {
    HeldOutput* const held = program_.held;
    program_.held = nullptr;
    program_.AddLogLine(line);
    program_.held = held;
}

bool FileRegistration::Recover(std::string message) {
    Database& db = module_.TCPDatabase;
    if (failedTries_ == 0)
        LogNow("Database error: " + JoinLines(message) + " - connecting to the database again");
    for (;;) {
        if (failedTries_ >= kRetryDelaysMs.size()) {
            LogNow("The database cannot be reached: " + JoinLines(message) + " - the run ends");
            databaseLost_ = true;
            form_.DatabaseLost(DatabaseReason(message));
            return false;
        }
        const uint32_t delay = kRetryDelaysMs[failedTries_++];
        // The progress line says what the run waits for meanwhile.
        form_.activity = "reconnecting to the database (try " + std::to_string(failedTries_) +
                         " of " + std::to_string(kRetryDelaysMs.size()) + ")";
        struct Done {
            std::string& activity;
            ~Done() { activity.clear(); }
        } done{form_.activity};
        if (delay > 0) {
            // The window stays responsive meanwhile; nothing is held back from it but the
            // files' output.
            HeldOutput* const held = program_.held;
            program_.held = nullptr;
            program_.WaitProcessing(static_cast<int>(delay));
            program_.held = held;
        }
        try {
            db.Reconnect();
            return true;
        } catch (const std::exception& e) {
            message = e.what();
        }
    }
}

void FileRegistration::Leave(QueuedFile& file) {
    file.output.Clear();
    file.outcome = QueuedFile::Outcome::NotRegistered;
    file.newImageAt = QueuedFile::kNoNewImage;
    // A database that refuses writes (read-only, immutable, full) still answers lookups:
    // an image whose rows are there is not left for the next run, it is skipped. A
    // connection that is gone is tried once more, not for every file.
    if (lookUpLeftFiles_) {
        Database& db = module_.TCPDatabase;
        try {
            if (db.Broken())
                db.Reconnect();
            const std::string key = program_.MediaMode ? ImageKey(file.fileName) : file.fileName;
            const Registration::ImageRows rows = registration_.LookUpImage(*file.record, key);
            if (rows.outcome == Registration::ImageRows::Outcome::Found) {
                file.output.Line("image already in DB");
                file.outcome = QueuedFile::Outcome::Skipped;
                file.committed = true;
                return;
            }
            if (rows.outcome == Registration::ImageRows::Outcome::DatabaseError)
                lookUpLeftFiles_ = false;
        } catch (const std::exception&) {
            lookUpLeftFiles_ = false;
        }
    }
    file.output.Line(kLeftLine);
}

std::string FileRegistration::DatabaseReason(const std::string& message) const {
    return "The database (" + DatabasePlace(module_.TCPDatabase) +
           ") failed: " + JoinLines(message);
}

void FileRegistration::PrefetchLookups(std::size_t index) {
    // Only a server's round trips are worth saving, and only within a group of files:
    // the answers go when the group ends.
    if (groupMs_ == 0 || sqlite_)
        return;
    const Registration::Lookup current = LookupOf(queue_[index]);
    if (registration_.Prefetched(current))
        return;
    std::vector<Registration::Lookup> files{current};
    for (std::size_t i = index + 1; i < queue_.size() && files.size() < kMaxPrefetched; ++i)
        files.push_back(LookupOf(queue_[i]));
    if (files.size() > 1)
        registration_.Prefetch(files);
}

void FileRegistration::RegisterQueuedFile(QueuedFile& file) {
    // What the step says is kept with the file until its group has committed.
    program_.held = &file.output;
    program_.StudyDateText =
        file.ownStudyDate || !registeredStudyDate_ ? file.studyDate : *registeredStudyDate_;
    // Whatever the steps leave (the patient step takes the blanks out) is what the next
    // file without a study date of its own sees.
    struct Carry {
        Program& program;
        std::optional<std::string>& carried;
        ~Carry() { carried = program.StudyDateText; }
    } carry{program_, registeredStudyDate_};
    tDIcomRec& record = *file.record;
    const Registration::Lookup& lookup = LookupOf(file);
    if (!registration_.AddPatientAndStudy(&record, lookup.studyUid)) {
        program_.AddLogLine("Could not add Patient to database");
        // What was added before the failure is kept, as each post would be on its own.
        return;
    }
    const std::string& key = lookup.imageKey;
    if (!registration_.IsNewImage(key)) {
        program_.AddLogLine("image already in DB");
        file.outcome = QueuedFile::Outcome::Skipped;
        return;
    }
    // "New Image" is said once the row is committed; an append that failed left no row
    // behind: the image is neither added nor skipped, and gets no icon.
    file.newImageAt = file.output.size();
    if (registration_.AddImage(&record, key, file.iconName))
        file.outcome = QueuedFile::Outcome::Added;
}

void FileRegistration::Release(std::size_t count) {
    // The output goes to the operator now; what is still queued keeps its own back.
    struct Hold {
        FileRegistration& step;
        ~Hold() { step.program_.held = step.queue_.empty() ? nullptr : &step.held_; }
    } hold{*this};
    program_.held = nullptr;
    FrameDecodePool* frames = frames_.get();
    for (std::size_t i = 0; i < count && !queue_.empty(); ++i) {
        QueuedFile file = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= std::min(queuedBytes_, file.bytes);
        held_.Release(program_, heldDone_, file.mark);
        heldDone_ = std::max(heldDone_, file.mark);
        const bool added = file.committed && file.outcome == QueuedFile::Outcome::Added;
        if (added && file.newImageAt != QueuedFile::kNoNewImage)
            file.output.Insert(file.newImageAt, "New Image");
        file.output.Release(program_, 0, file.output.size());
        auto* read = dynamic_cast<PreparedRead*>(file.prepared.get());
        // The icon takes the frame decoded ahead, whoever read the file.
        const auto makeIcon = [&] {
            DecodedFrame decoded;
            const bool ahead = read != nullptr && read->frame;
            if (ahead)
                decoded = read->frame.Take();
            MakeIcon(program_, bmForm_, *file.record, file.fileName, ahead ? &decoded : nullptr);
        };
        if (added) {
            form_.CountAdded();
            if (program_.MediaMode && !skipIcons_) {
                if (frames != nullptr)
                    frames->SetWanted(true);
                makeIcon();
            }
        } else if (file.committed && file.outcome == QueuedFile::Outcome::Skipped) {
            form_.CountSkipped();
            // An icon is made after its row is committed: a run that ended in between
            // (killed, or stopped by an icon it could not write) left the image without
            // one, which a medium run makes now.
            const std::string icon = program_.dirs.SmallPicDir + IconSubFolder(file.fileName) +
                                     IconFileName(file.fileName);
            if (program_.MediaMode && !skipIcons_ && !FileExists(icon)) {
                makeIcon();
            } else if (frames != nullptr) {
                // The run is passing over images it has: frames are not decoded ahead
                // meanwhile.
                frames->SetWanted(false);
            }
        } else {
            form_.CountLeft(file.path, file.output.LastLine());
        }
        // What the registration loaded into the record (pixel data, icon bits) goes now.
        FreePixelBuffers(file.record->PixelBuffers);
        file.record->IconBits = nullptr;
        file.record->IconMemory.reset();
        if (readAhead_ != nullptr && file.prepared)
            readAhead_->Recycle(std::move(file.prepared));
    }
    // The scan's output up to the next queued file's place.
    const std::size_t to = queue_.empty() ? held_.size() : queue_.front().mark;
    held_.Release(program_, heldDone_, to);
    heldDone_ = std::max(heldDone_, to);
    if (queue_.empty()) {
        held_.Clear();
        heldDone_ = 0;
    } else if (heldDone_ > 0) {
        held_.DropFront(heldDone_);
        for (QueuedFile& file : queue_)
            file.mark -= heldDone_;
        heldDone_ = 0;
    }
}

void FileRegistration::EndRegistration() noexcept {
    // Every queued file is registered and its output given; an error of an icon here
    // is not shown again (the scan has already ended with one, or is ending).
    for (int round = 0; !queue_.empty() && round < 1 << 20; ++round) {
        try {
            RegisterQueued(true);
        } catch (const std::exception&) {
            // An icon failed: the scan ends with that error; the files after it get
            // their rows and lines, not another try at an icon.
            skipIcons_ = true;
        }
    }
    skipIcons_ = false;
    program_.held = nullptr;
    if (!held_.empty()) {
        try {
            held_.Release(program_, heldDone_, held_.size());
        } catch (const std::exception&) {
        }
    }
    held_.Clear();
    heldDone_ = 0;
}

void FileRegistration::Waiting() {
    RegisterQueued(true);
}

std::chrono::steady_clock::time_point FileRegistration::HoldUntil() const {
    if (queue_.empty() || groupMs_ == 0)
        return {};
    return std::min(queue_.front().queuedAt + std::chrono::milliseconds(groupMs_),
                    Clock::now() + std::chrono::milliseconds(kMaxWaitMs));
}

std::string FileRegistration::ImageKey(const std::string& fileName) const {
    return MediumImageKey(fileName, program_.MediumLabel, program_.ArchivePath);
}

std::string FileRegistration::IconName(const std::string& fileName) {
    std::string icon = fileName;
    if (!icon.empty())
        icon[0] = 'S';
    return icon;
}

}  // namespace dbr
