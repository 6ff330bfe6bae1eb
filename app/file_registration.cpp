#include "app/file_registration.h"

#include "database/datmodul.h"
#include "database/registration.h"
#include "imaging/icon.h"

namespace dbr {

FileRegistration::FileRegistration(DbRecoverForm& form, DicomReader& reader, TDataModule1& module,
                                   Registration& registration, TBMForm& bmForm)
    : form_(form),
      program_(form.program),
      reader_(reader),
      module_(module),
      registration_(registration),
      bmForm_(bmForm) {}

void FileRegistration::BeginRegistration() {
    for (Table* table : {&module_.PatTable, &module_.StudyTable, &module_.BildTable}) {
        if (!table->Active())
            table->Open();
    }
}

void FileRegistration::RegisterFile(const std::string& path, const std::string& fileName) {
    DicomRecordPtr record = reader_.ReadDicomFile(path);
    if (!record) {
        // The reader logs only some of the reasons (too small, unreadable); the run log
        // says for every file that it was passed over.
        program_.AddLogLine("No image / skip : " + path);
        return;
    }
    RegisterImage(*record, fileName);
    FreeDicomRecord(record);
}

void FileRegistration::RegisterImage(tDIcomRec& record, const std::string& fileName) {
    if (!registration_.AddPatientAndStudy(&record)) {
        program_.AddLogLine("Could not add Patient to database");
        return;
    }
    const std::string key = program_.MediaMode ? ImageKey(fileName) : fileName;
    if (registration_.IsNewImage(key)) {
        program_.AddLogLine("New Image");
        // An append that failed left no row behind: the image is neither added nor
        // skipped, and gets no icon.
        if (!registration_.AddImage(&record, key, IconName(fileName)))
            return;
        form_.CountAdded();
        if (program_.MediaMode)
            MakeIcon(program_, bmForm_, record, fileName);
    } else {
        program_.AddLogLine("image already in DB");
        form_.CountSkipped();
    }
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
