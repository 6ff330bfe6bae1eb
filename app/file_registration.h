#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/frame_decode_pool.h"
#include "app/recover_form.h"
#include "database/engine/session.h"
#include "dicom/reader.h"
#include "imaging/bmfo.h"

namespace dbr {

class TDataModule1;
class Registration;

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
    // Commits the open group.
    void EndRegistration() noexcept override;
    void Waiting() override;
    // A group waits for the next file as long as it may stay open, and at most
    // kMaxHoldMs: a slower medium has its rows committed while it is read.
    std::chrono::steady_clock::time_point HoldUntil() const override;
    static constexpr uint32_t kMaxHoldMs = 20;

    // The steps of consecutive files are committed in groups: a group holds the
    // database's writer lock from its first lookup to its commit, and commits after
    // kDefaultGroupMs (the registry's GroupCommitMs, 0: every file by itself) or
    // kMaxGroupFiles files, whichever comes first, when the scan waits for its next
    // file, and at the scan's end.
    static constexpr uint32_t kDefaultGroupMs = 100;
    static constexpr uint32_t kMaxGroupMs = 10000;
    static constexpr int kMaxGroupFiles = 256;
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
                          PreparedFile* prepared) override;
    void SetReadAhead(const ReadAhead* ahead) override { readAhead_ = ahead; }
    // Registers one record; the record stays the caller's.
    void RegisterImage(tDIcomRec& record, const std::string& fileName);

    // The key of an image found on a medium: file name, "#", medium label, "@",
    // medium folder with its trailing slash.
    std::string ImageKey(const std::string& fileName) const;
    // The icon's file name: the image file name with its first character replaced by "S".
    static std::string IconName(const std::string& fileName);

  private:
    struct AheadReader;
    using Clock = std::chrono::steady_clock;
    void RegisterInGroup(tDIcomRec& record, const std::string& fileName);
    bool GroupDue() const;
    // Commits the open group; when that fails, the run log says which files are left
    // for the next run.
    void CommitGroup() noexcept;
    // Registers the record (null: no image); the record stays the caller's.
    void RegisterRecord(DicomRecordPtr& record, const std::string& path,
                        const std::string& fileName);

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
    const ReadAhead* readAhead_ = nullptr;
    // Looks up the patients, studies and images of this file and of the files read
    // ahead of it in a few exchanges, where that saves round trips to a server.
    void PrefetchLookups(const tDIcomRec& record, const std::string& fileName);
    static constexpr std::size_t kMaxPrefetched = 64;
    // The first frame of the file being registered, decoded ahead, or null.
    FrameDecodePool::Ticket* aheadFrame_ = nullptr;
    std::optional<Transaction> group_;
    Clock::time_point groupStart_{};
    int groupFiles_ = 0;
    uint32_t groupMs_ = kDefaultGroupMs;
};

}  // namespace dbr
