#pragma once

#include <memory>
#include <string>

#include "app/recover_form.h"
#include "dicom/reader.h"
#include "imaging/bmfo.h"

namespace dbr {

class TDataModule1;
class Registration;
class Transaction;

// The file step and the scan-start step of a run: reads each visited file and
// registers the patient, study and image it holds; in a medium run each newly added
// image also gets its icon.
class FileRegistration final : public RegistrationStep {
  public:
    FileRegistration(DbRecoverForm& form, DicomReader& reader, TDataModule1& module,
                     Registration& registration, TBMForm& bmForm);
    ~FileRegistration() override;

    // Makes the patient, study and image tables active, in that order.
    void BeginRegistration() override;
    void RegisterFile(const std::string& path, const std::string& fileName) override;

    // Files are read and parsed ahead of the run by a second reader: the run's log lines,
    // counters, rows and icons are the same as when each file is read in turn. A file
    // whose reading would show something, write the reader's work files or fail is read
    // again by the run itself. No read-ahead when the short date format holds "MMM"
    // (reading a date then changes the format for the files after it).
    ReadAhead::Prepare Preparer() override;
    void RegisterPrepared(const std::string& path, const std::string& fileName,
                          PreparedFile* prepared) override;
    // Registers one record; the record stays the caller's.
    void RegisterImage(tDIcomRec& record, const std::string& fileName);

    // The key of an image found on a medium: file name, "#", medium label, "@",
    // medium folder with its trailing slash.
    std::string ImageKey(const std::string& fileName) const;
    // The icon's file name: the image file name with its first character replaced by "S".
    static std::string IconName(const std::string& fileName);

  private:
    struct AheadReader;
    // Commits a file's step; false when it could not be committed and nothing of it
    // was written.
    static bool CommitStep(Transaction& step);
    // Registers the record (null: no image); the record stays the caller's.
    void RegisterRecord(DicomRecordPtr& record, const std::string& path,
                        const std::string& fileName);

    DbRecoverForm& form_;
    Program& program_;
    DicomReader& reader_;
    TDataModule1& module_;
    Registration& registration_;
    TBMForm& bmForm_;
    std::unique_ptr<AheadReader> ahead_;
};

}  // namespace dbr
