#pragma once

#include <string>

#include "database/datmodul.h"
#include "dicom/record.h"

namespace dbr {

// Removes, in this order and each while present: blanks at the start, blanks at the
// end, commas at the end, commas at the start, carets at the end, carets at the start.
std::string TrimName(std::string text);

// Puts the patient, the study and the image of one parsed object into the archive
// tables of the data module. After AddPatientAndStudy the patient table is on the
// object's patient and the study table on its study; IsNewImage and AddImage work on
// that study's images.
class Registration {
  public:
    Registration(Program& program, TDataModule1& module);

    // Finds or adds the patient and the study. False for a null record, and when the
    // patient or the study could not be put into the tables (nothing is then left
    // positioned on a wrong row for the image).
    bool AddPatientAndStudy(const tDIcomRec* record);

    // Positions the patient table on the object's patient (first match in Id order) and
    // marks it found again (Status 1, Datum from the study date).
    bool FindPatient(std::string patientId, std::string patientName);
    // Appends the patient row and leaves the patient table on it.
    void AddPatient(const tDIcomRec& record);
    // Positions the study table on the current patient's study of that UID.
    bool FindStudy(std::string studyInstanceUid);
    // Appends the study row under the current patient and positions the study table on it.
    void AddStudy(const tDIcomRec* record);

    enum class TargetRow { Patient, Study };
    // Copies element values of the record into the row being appended.
    void FillFromElements(const tDIcomRec& record, TargetRow target);

    // True as soon as the table is in neither edit nor insert state; false after 15 s.
    bool WaitForTableIdle(Table& table);

    // True when the current study has no image row of that name (ASCII letters compared
    // without regard to case, the name taken in the length the column stores).
    bool IsNewImage(const std::string& imageName);
    // True when the image row was appended; false when the append failed and left
    // nothing behind (logged "DB exception append pic <step>").
    bool AddImage(const tDIcomRec* record, const std::string& imageName,
                  const std::string& iconName);

    // How far the last AddImage came; named in its failure line.
    int AppendStep = 0;

  private:
    std::string PatientIdKey(const std::string& patientId) const;

    Program& program_;
    TDataModule1& module_;
    // Set by AddPatient when its row was posted.
    bool patientAdded_ = false;
};

}  // namespace dbr
