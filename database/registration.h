#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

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
    // The same with the record's StoredStudyUid, made beforehand (e.g. before a lock).
    bool AddPatientAndStudy(const tDIcomRec* record, const std::string& storedStudyUid);

    // The lookups alone: each positions its table on the row it finds (the patient's
    // first match in Id order; the study among the current patient's; the image among
    // the current study's) and writes nothing. False for no row; a database failure
    // throws.
    bool LocatePatient(std::string patientId, std::string patientName);
    bool LocateStudy(std::string studyInstanceUid);
    bool LocateImage(const std::string& imageName);

    // The rows of a file's object, found without writing anything: which one is missing,
    // or the database's failure.
    struct ImageRows {
        enum class Outcome { Found, NoPatient, NoStudy, NoImage, DatabaseError };
        Outcome outcome = Outcome::DatabaseError;
        std::string error;  // the database's message
    };
    ImageRows LookUpImage(const tDIcomRec& record, const std::string& imageName);

    // Marks the current patient row found again: Status 1 and Datum from the study date
    // (written only when it changes them).
    void MarkPatientFound();

    // The find-or-add steps of a run: the lookup, and for a patient its marking. A
    // database failure counts as no row.
    bool FindPatient(std::string patientId, std::string patientName);
    // Appends the patient row and leaves the patient table on it.
    void AddPatient(const tDIcomRec& record);
    // Appends the object's patient row when the lookup finds none (no study, no mark);
    // true when it did. Adding patients and studies only (CreationsOnly), the row is sent
    // with the next statement.
    bool AddMissingPatient(const tDIcomRec& record);
    // Positions the study table on the current patient's study of that UID.
    bool FindStudy(std::string studyInstanceUid);
    // What a study row of the object keeps in Frei1, and so what finds that row again:
    // the object's Study Instance UID as its element gives it ("0" for an empty
    // element), else the private study UID (0021,1071), else the SOP Instance UID, each
    // without blanks and in the length the column keeps.
    std::string StoredStudyUid(const tDIcomRec& record);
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

    // The lookups of one file: what FindPatient, FindStudy and IsNewImage are given.
    struct Lookup {
        std::string patientId;
        std::string patientName;
        std::string studyUid;
        std::string imageKey;
        std::string studyDate;  // the study date text the file was read with
    };
    // Makes the lookups of these files (the one registered next first) now, each file's
    // patient, then study, then image, all files' lookups of one kind in one exchange
    // with the database, so that FindPatient, FindStudy and IsNewImage of these files
    // take the rows found instead of a statement each: three exchanges for many files
    // instead of three for each. The statements are those the lookups would make; what
    // this program writes afterwards corrects or drops the answers it could change. Only
    // within a transaction that holds the locks of what it may write (no other station
    // writes those rows while it lasts; see RestrictWrites), and forgotten when that ends.
    // A failure leaves nothing prefetched.
    void Prefetch(const std::vector<Lookup>& files, bool withImages = true);
    // For each of these files, whether its step would create a patient or study row: its
    // patient or its study is not there. The lookups of Prefetch, made now and forgotten
    // at once; a failure answers true for every file. What another station commits
    // meanwhile can change the answers: they choose the locks of a transaction whose steps
    // look up again.
    std::vector<bool> RowsToWrite(const std::vector<Lookup>& files);
    // True when the file's patient lookup was prefetched and still holds.
    bool Prefetched(const Lookup& file);
    // Drops every prefetched answer.
    void ForgetPrefetched() noexcept;

    // After a transaction was rolled back: nothing prefetched or half edited survives it.
    void AfterRollback() noexcept;

    // The key of the lock that guards the rows of the object's patient: every object that
    // the lookups could put under the same patient row has the same key (the patient ID
    // as it is looked up, ASCII letters folded).
    int64_t PatientLockKey(const std::string& patientId) const;
    // The key of the lock that guards the image row of that name: every lookup that could
    // find the same row has the same key (the name as it is stored, ASCII letters folded).
    int64_t ImageLockKey(const std::string& imageName);

    // Lets only the patients of these lock keys have their patient and study rows created
    // (those whose locks the transaction holds): a step that would create the
    // rows of another patient writes nothing and sets LockWanted, so that the caller rolls
    // back and does its work again holding that patient's lock. nullopt lets every write
    // happen. Clears LockWanted.
    void RestrictWrites(std::optional<std::vector<int64_t>> patientKeys);
    bool LockWanted() const { return lockWanted_; }

    // Image rows are appended with Table::PostDeferred (sent with the next statement)
    // instead of one statement each that waits for its answer, and the marks of patients
    // found (see MarkPatientFound) are kept for WriteMarks instead of written.
    void DeferWrites(bool defer);
    // Writes the marks kept, in one transaction of their own that sends them together: the
    // rows they change are held only while it lasts. Throws EngineError.
    void WriteMarks();
    // Patients and studies only: the marks of patients found are left out, and a study
    // added is sent with the commit, not read back (see CreatePatientsAndStudies in the
    // run).
    void CreationsOnly(bool only) { creationsOnly_ = only; }
    // The next file's patient, when found, is not marked: the file added it before.
    void SkipNextMark() { skipNextMark_ = true; }

  private:
    std::string PatientIdKey(const std::string& patientId) const;
    // True when the rows of the patient of that ID may be written now (see RestrictWrites).
    bool MayWrite(const std::string& patientId);
    // True when marking a patient row of these stored Datum and Status found, with this
    // study date text, changes the row.
    bool MarkChanges(const std::optional<std::string>& datum,
                     const std::optional<std::string>& status, std::string studyDateText) const;

    // The patient lookup of a file: by ID alone, or by surname, given name and ID.
    struct PatientLookup {
        bool byId = false;
        std::string id;
        std::string surname;
        std::string given;
        std::string Key() const;
    };
    PatientLookup PatientLookupOf(std::string patientId, std::string patientName) const;
    // The UID as the study lookup compares it (cleaned, cut to the column's length).
    std::string StudyUidKey(std::string studyInstanceUid);
    // The image name as the image lookup compares it (cut to the column's length).
    std::string ImageNameKey(const std::string& imageName);
    // Prefetched answers by lookup: the row found, or nullopt for none.
    using Answers = std::map<std::string, std::optional<SqlRow>>;
    Answers patients_;
    Answers studies_;  // by patient number and study UID key
    Answers images_;   // by study number and image name key, ASCII letters folded

    Program& program_;
    TDataModule1& module_;
    // Set by AddPatient when its row was posted.
    bool patientAdded_ = false;
    std::optional<std::vector<int64_t>> writableKeys_;  // sorted
    bool lockWanted_ = false;
    bool deferImageInserts_ = false;
    bool creationsOnly_ = false;
    bool skipNextMark_ = false;
    // Marks kept for WriteMarks, by patient number: the row as found, and the study date
    // text it is marked with.
    struct Mark {
        SqlRow row;
        std::string studyDateText;
    };
    std::map<std::string, Mark> marks_;
    bool deferMarks_ = false;
};

}  // namespace dbr
