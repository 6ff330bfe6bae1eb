#pragma once

#include <string>

#include "app/recover_form.h"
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

    // Makes the patient, study and image tables active, in that order.
    void BeginRegistration() override;
    void RegisterFile(const std::string& path, const std::string& fileName) override;
    // Registers one record; the record stays the caller's.
    void RegisterImage(tDIcomRec& record, const std::string& fileName);

    // The key of an image found on a medium: file name, "#", medium label, "@",
    // medium folder with its trailing slash.
    std::string ImageKey(const std::string& fileName) const;
    // The icon's file name: the image file name with its first character replaced by "S".
    static std::string IconName(const std::string& fileName);

  private:
    DbRecoverForm& form_;
    Program& program_;
    DicomReader& reader_;
    TDataModule1& module_;
    Registration& registration_;
    TBMForm& bmForm_;
};

}  // namespace dbr
