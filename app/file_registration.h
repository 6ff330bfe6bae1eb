#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "app/frame_decode_pool.h"
#include "app/recover_form.h"
#include "database/engine/session.h"
#include "database/registration.h"
#include "dicom/reader.h"
#include "imaging/bmfo.h"

namespace dbr {

class TDataModule1;

// The file step and the scan-start step of a run: reads each visited file and
// registers the patient, study and image it holds; in a medium run each newly added
// image also gets its icon.
class FileRegistration final : public RegistrationStep {
  public:
    FileRegistration(DbRecoverForm& form, DicomReader& reader, TDataModule1& module,
                     Registration& registration, TBMForm& bmForm);
    ~FileRegistration() override;

    // Makes the patient, study and image tables active, in that order, and takes the
    // group commit setting.
    void BeginRegistration() override;
    // Registers every file still queued.
    void EndRegistration() noexcept override;
    void Waiting() override;
    // The scan waits for its next file as long as the queue may wait, and at most
    // kMaxWaitMs: a slower medium has its rows committed while it is read.
    std::chrono::steady_clock::time_point HoldUntil() const override;
    int32_t PendingFiles() const override { return static_cast<int32_t>(queue_.size()); }
    static constexpr uint32_t kMaxWaitMs = 20;

    // Files are read and parsed first and queued; the queue is registered in groups, each
    // one transaction that holds the database's writer lock for nothing but the lookups
    // and inserts of its files. Only then do the files' log lines (kept back until then,
    // in their order), counters and icons follow: what the log says is committed. The
    // queue is registered once its first file has waited kDefaultGroupMs (the registry's
    // GroupCommitMs, 0: every file by itself) or it holds kMaxGroupFiles files, when the
    // scan would wait for its next file, and at the scan's end. On SQLite a group ends
    // early when the connection says that other programs' turn at the lock is due, and
    // the next one begins only after the pause that lets them have it (see
    // SqlConnection::TurnDue and LockFreeUntil); meanwhile the scan goes on reading.
    // (On PostgreSQL the locks are per image, and per patient while its rows are added,
    // and only this program's stations take them: a group there is bounded by its files
    // alone.)
    static constexpr uint32_t kDefaultGroupMs = 100;
    static constexpr uint32_t kMaxGroupMs = 10000;
    static constexpr int kMaxGroupFiles = 256;
    // The queue never holds more than these, waiting for its turn at the lock.
    static constexpr std::size_t kMaxQueuedFiles = 512;
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;
    // How long the run waits before each new try when the database fails: the first try
    // at once, the run ends after the last.
    static constexpr std::array<uint32_t, 5> kRetryDelaysMs{0, 500, 1000, 2000, 4000};

    void RegisterFile(const std::string& path, const std::string& fileName) override;

    // Files are read and parsed ahead of the run by readers of their own, one per
    // thread (and one for the run's thread, which reads the next files while it would
    // wait for them): the run's log lines, counters, rows and icons are the same as when
    // each file is read in turn. A file whose reading would show something, write the
    // reader's work files or fail is read again by the run itself. No read-ahead when
    // the short date format holds "MMM" (reading a date then changes the format for the
    // files after it).
    ReadAhead::Preparers Preparers(unsigned threads) override;
    void RegisterPrepared(const std::string& path, const std::string& fileName,
                          std::unique_ptr<PreparedFile>& prepared) override;
    void SetReadAhead(ReadAhead* ahead) override { readAhead_ = ahead; }
    // Registers one record at once (its group committed before this returns); the record
    // stays the caller's.
    void RegisterImage(tDIcomRec& record, const std::string& fileName);

    // The key of an image found on a medium: file name, "#", medium label, "@",
    // medium folder with its trailing slash.
    std::string ImageKey(const std::string& fileName) const;
    // The icon's file name: the image file name with its first character replaced by "S".
    static std::string IconName(const std::string& fileName);

  private:
    struct AheadReader;
    using Clock = std::chrono::steady_clock;
    // One file that has been read, waiting in the queue for its registration.
    struct QueuedFile {
        QueuedFile() = default;
        QueuedFile(QueuedFile&&) = default;
        QueuedFile& operator=(QueuedFile&&) = default;
        ~QueuedFile();

        std::string path;
        std::string fileName;
        DicomRecordPtr ownRecord;                // read by the run itself
        std::unique_ptr<PreparedFile> prepared;  // what the read-ahead made of it
        tDIcomRec* record = nullptr;             // the file's object
        std::string studyDate;                   // the study date text after its reading
        std::string iconName;                    // made when it is queued, as its lookup is
        // Whether its object gave the study date; one that did not sees the text as the
        // registration of the file before it left it (without blanks once a patient
        // was found), as a file read after that registration would.
        bool ownStudyDate = true;
        std::size_t mark = 0;  // where in the held output its registration output goes
        std::size_t bytes = 0;
        Clock::time_point queuedAt{};
        static constexpr std::size_t kNoNewImage = static_cast<std::size_t>(-1);
        enum class Outcome { NotRegistered, Added, Skipped };
        Outcome outcome = Outcome::NotRegistered;
        bool committed = false;
        HeldOutput output;  // what its database step said
        // Where "New Image" goes once its row is committed.
        std::size_t newImageAt = kNoNewImage;
        // Its lookups, made once, when it is queued (before its group takes the lock).
        std::optional<Registration::Lookup> lookup;
    };

    // Queues a file that has been read (record null: no image).
    void Queue(const std::string& path, const std::string& fileName, bool ownStudyDate,
               DicomRecordPtr ownRecord, std::unique_ptr<PreparedFile> prepared, tDIcomRec* record);
    bool Due() const;
    // Registers the queued files: one group when `all` is false (none while the lock's
    // gap lasts and the queue has room), else every one.
    void RegisterQueued(bool all);
    // Registers a group from the queue's front in one transaction, up to `limit` files;
    // returns how many files at the front are done (registered, or left).
    std::size_t RegisterGroup(std::size_t limit);
    // The database step of one queued file, inside the group's transaction.
    void RegisterQueuedFile(QueuedFile& file);
    // A database failure: one log line, then the database is connected again with
    // back-off. False when it stays away.
    bool Recover(std::string message);
    // A file whose image cannot be registered now: skipped when a lookup finds its rows,
    // else left for the next run.
    void Leave(QueuedFile& file);
    // What the database said, with its alias (and file), on one line.
    std::string DatabaseReason(const std::string& message) const;
    // A line about the run, not about a queued file: to the log at once.
    void LogNow(const std::string& line);
    // Gives the operator the output, counters and icons of the first `count` queued files,
    // and drops them from the queue.
    void Release(std::size_t count);
    // The lookups of a queued file.
    const Registration::Lookup& LookupOf(QueuedFile& file) const;
    // The lock keys of a group of the first `count` queued files (none on SQLite): every
    // image's, and with `everyPatient` every patient's.
    std::vector<int64_t> LockKeys(std::size_t count, bool everyPatient);
    // Adds the patients and studies that the first `count` queued files lack, as the
    // lookups made now show, in a transaction of its own that holds the locks of those
    // patients; their steps' output is dropped (the group's steps say it). Returns which
    // files added their patient (the group's step then finds it, and does not mark it).
    // A failure adds nothing: the group's steps find what they lack.
    std::vector<bool> CreatePatientsAndStudies(std::size_t count, HeldOutput* held);
    // Looks up the patients, studies and images of the queued file at `index` and of the
    // files after it in a few exchanges, where that saves round trips to a server.
    void PrefetchLookups(std::size_t index);

    DbRecoverForm& form_;
    Program& program_;
    DicomReader& reader_;
    TDataModule1& module_;
    Registration& registration_;
    TBMForm& bmForm_;
    std::vector<std::unique_ptr<AheadReader>> ahead_;
    // The frames of the files read ahead; every ticket is gone before it (the scan's
    // read-ahead, which holds them, ends before the next scan makes new readers).
    std::unique_ptr<FrameDecodePool> frames_;
    static constexpr std::size_t kMaxFrameBytesDone = std::size_t{8} << 20;
    ReadAhead* readAhead_ = nullptr;
    static constexpr std::size_t kMaxPrefetched = kMaxGroupFiles;

    std::deque<QueuedFile> queue_;
    std::size_t queuedBytes_ = 0;
    // The study date text as the last file registered left it; none before the first.
    std::optional<std::string> registeredStudyDate_;
    // The output of the queued files and of the scan between them, kept back; each queued
    // file's own registration output goes in at its mark.
    HeldOutput held_;
    std::size_t heldDone_ = 0;  // items of held_ given already
    // The tries since the database last failed, and whether it is still away.
    std::size_t failedTries_ = 0;
    bool databaseLost_ = false;
    // Whether a file left for the next run is looked up first (until a lookup fails).
    bool lookUpLeftFiles_ = true;
    bool skipIcons_ = false;
    bool sqlite_ = true;  // the archive's database is SQLite (else PostgreSQL)
    uint32_t groupMs_ = kDefaultGroupMs;
};

}  // namespace dbr
