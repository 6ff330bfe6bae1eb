#include "database/registration.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "database/table_helpers.h"
#include "dicom/attributes.h"
#include "platform/safe_file.h"
#include "platform/text.h"

namespace dbr {

namespace {

constexpr uint32_t kIdleTimeoutMs = 15000;
constexpr size_t kPatientKeyLength = 30;
constexpr size_t kGivenNameLength = 255;
constexpr int kUidColumnLength = 50;
// The studies of one patient that a prefetch compares cleaned at most.
constexpr int kMaxStudiesCompared = 256;

void TrimStart(std::string& text, char c) {
    text.erase(0, std::min(text.find_first_not_of(c), text.size()));
}

void TrimEnd(std::string& text, char c) {
    const size_t last = text.find_last_not_of(c);
    text.erase(last == std::string::npos ? 0 : last + 1);
}

// A patient name split the way the patient table holds it: surname and given name
// (later carets of the given name turned back into commas), and the name reduced to
// the text before its first caret, which decides how the patient is looked up.
struct PatientNameParts {
    std::string surname;
    std::string given;
    std::string reduced;
};

PatientNameParts SplitPatientName(std::string name) {
    if (!name.empty()) {
        std::replace(name.begin(), name.end(), ',', '^');
        if (name.back() == '^')
            name.back() = ' ';
        name = TrimName(std::move(name));
    }
    PatientNameParts parts;
    const size_t caret = name.find('^');
    if (caret != std::string::npos) {
        parts.surname = name.substr(0, caret);
        parts.given = name.substr(caret + 1, kGivenNameLength);
    } else {
        parts.surname = name;
    }
    parts.surname = TrimName(std::move(parts.surname));
    parts.given = TrimName(std::move(parts.given));
    std::replace(parts.given.begin(), parts.given.end(), '^', ',');
    parts.reduced = name.substr(0, caret);
    TrimEnd(parts.reduced, ' ');
    return parts;
}

std::string LastChars(const std::string& text, size_t count) {
    return text.size() > count ? text.substr(text.size() - count) : text;
}

// The birth date of a (0010,0030) value from which the reader has removed the date
// separator, "/" and "."; empty when it gives no date.
std::string BirthDateText(Program& program, const std::string& value) {
    if (value.size() == 8) {
        // The date conversion answers today's date for a value that is no date at all
        // ("00000000" is common); that must not become the patient's birth date.
        const int year = TextToInt(value.substr(0, 4));
        const int month = TextToInt(value.substr(4, 2));
        const int day = TextToInt(value.substr(6, 2));
        return IsValidDate(year, month, day) ? DicomDateToText(program, value) : std::string();
    }
    if (value.size() == 10) {
        const std::string year = value.substr(0, 4);
        int32_t number = 0;
        if (!TryTextToInt(year, number) || number <= 0)
            return "01.01.1900";
        const std::string separator(1, program.regional.dateSeparator);
        return value.substr(8, 2) + separator + value.substr(5, 2) + separator + year;
    }
    return {};
}

// The prefetched answer for a lookup, or null when it was not prefetched. The key is made
// only when anything was prefetched (never on SQLite, where nothing is).
template <typename MakeKey>
const std::optional<SqlRow>* AnswerOf(const std::map<std::string, std::optional<SqlRow>>& answers,
                                      MakeKey key) {
    if (answers.empty())
        return nullptr;
    const auto found = answers.find(key());
    return found == answers.end() ? nullptr : &found->second;
}

void CancelQuietly(Table& table) {
    try {
        table.Cancel();
    } catch (const std::exception&) {
    }
}

void SaveLinesAsFile(const std::string& path, const std::vector<std::string>& lines) {
    ReplacingFile out(path);
    for (const auto& line : lines)
        out.Write(line) && out.Write("\r\n");
    out.Commit();
}

}  // namespace

std::string TrimName(std::string text) {
    TrimStart(text, ' ');
    TrimEnd(text, ' ');
    TrimEnd(text, ',');
    TrimStart(text, ',');
    TrimEnd(text, '^');
    TrimStart(text, '^');
    return text;
}

Registration::Registration(Program& program, TDataModule1& module)
    : program_(program), module_(module) {}

// The patient ID as the patient table is searched and written with it.
std::string Registration::PatientIdKey(const std::string& patientId) const {
    std::string id = TrimName(patientId).substr(0, kPatientKeyLength);
    RemoveControlChars(id);
    return id;
}

namespace {

// FNV-1a over the text, folded as its lookup folds it: stable across stations, builds and
// runs.
int64_t LockKeyOf(const std::string& folded) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : folded) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return static_cast<int64_t>(hash);
}

// The patient ID as the patient lookups compare it: every letter of code page 1252 folded.
std::string FoldedId(const std::string& id) {
    return Cp1252Lower(id);
}

}  // namespace

int64_t Registration::PatientLockKey(const std::string& patientId) const {
    return LockKeyOf(FoldedId(PatientIdKey(patientId)));
}

int64_t Registration::ImageLockKey(const std::string& imageName) {
    // Apart from every patient's key: the image's name (ASCII letters folded, as the image
    // lookup compares it) with a mark no patient ID holds.
    std::string key(1, '\x1f');
    key += AsciiLower(ImageNameKey(imageName));
    return LockKeyOf(key);
}

void Registration::RestrictWrites(std::optional<std::vector<int64_t>> patientKeys) {
    if (patientKeys)
        std::sort(patientKeys->begin(), patientKeys->end());
    writableKeys_ = std::move(patientKeys);
    lockWanted_ = false;
}

bool Registration::MayWrite(const std::string& patientId) {
    if (!writableKeys_ ||
        std::binary_search(writableKeys_->begin(), writableKeys_->end(), PatientLockKey(patientId)))
        return true;
    lockWanted_ = true;
    return false;
}

void Registration::AfterRollback() noexcept {
    ForgetPrefetched();
    marks_.clear();
    for (Table* table : {&module_.PatTable, &module_.StudyTable, &module_.BildTable}) {
        if (table->State() == DataSetState::Edit || table->State() == DataSetState::Insert)
            CancelQuietly(*table);
    }
}

bool Registration::AddPatientAndStudy(const tDIcomRec* record) {
    return AddPatientAndStudy(record, record != nullptr ? StoredStudyUid(*record) : std::string());
}

bool Registration::AddPatientAndStudy(const tDIcomRec* record, const std::string& storedStudyUid) {
    patientAdded_ = false;
    // A mark skipped is this object's only.
    struct EndSkip {
        bool& skip;
        ~EndSkip() { skip = false; }
    } endSkip{skipNextMark_};
    if (record == nullptr) {
        program_.AddLogLine("NO DICOM-Object");
        return false;
    }
    try {
        if (FindPatient(record->PatientID, record->PatientName)) {
            if (!FindStudy(storedStudyUid))
                AddStudy(record);
        } else {
            AddPatient(*record);
            // Without the new patient row the study would land under whichever patient
            // happens to be current.
            if (!patientAdded_)
                return false;
            AddStudy(record);
        }
        // A study that could not be added leaves the study table closed; the image must
        // not be filed without its study, nor under another one when a write was held back.
        // (Adding patients and studies only, the study just added is not read back.)
        return !lockWanted_ && module_.StudyTable.Active() &&
               (creationsOnly_ || !module_.StudyTable.IsEmpty());
    } catch (const std::exception&) {
        return false;
    }
}

std::string Registration::PatientLookup::Key() const {
    return byId ? "I\x1f" + id : "N\x1f" + surname + "\x1f" + given + "\x1f" + id;
}

Registration::PatientLookup Registration::PatientLookupOf(std::string patientId,
                                                          std::string patientName) const {
    PatientLookup lookup;
    lookup.id = PatientIdKey(patientId);
    // An empty name or "0" stands for none: the patient ID is taken as the name.
    std::string name = patientName.empty() || (patientName.size() == 1 && patientName[0] == '0')
                           ? lookup.id
                           : std::move(patientName);
    PatientNameParts parts = SplitPatientName(std::move(name));
    lookup.byId = !lookup.id.empty() && parts.reduced.empty();
    lookup.surname = std::move(parts.surname);
    lookup.given = std::move(parts.given);
    lookup.surname.resize(std::min(lookup.surname.size(), kPatientKeyLength));
    lookup.given.resize(std::min(lookup.given.size(), kPatientKeyLength));
    return lookup;
}

bool Registration::LocatePatient(std::string patientId, std::string patientName) {
    const PatientLookup lookup = PatientLookupOf(std::move(patientId), std::move(patientName));
    Table& pat = module_.PatTable;
    // The locate reads the rows afresh, so no refresh is needed around it.
    if (!pat.Active())
        pat.Open();
    // A patient prefetched as not there leaves the table as it is: a position it still
    // owes (a row posted with the next statement) is not read for nothing.
    if (pat.State() == DataSetState::Browse) {
        const auto* answer = AnswerOf(patients_, [&] { return lookup.Key(); });
        if (answer != nullptr && !*answer)
            return false;
    }
    std::string order = pat.IndexFieldNames();
    if (order.empty())
        order = "Name";
    // The table's order is the operator's: it comes back however the lookup ends.
    struct RestoreOrder {
        Table& table;
        const std::string& order;
        ~RestoreOrder() {
            try {
                table.SetIndexFieldNames(order);
            } catch (const std::exception&) {
            }
        }
    } restore{pat, order};
    pat.SetIndexFieldNames("ID");
    // One indexed statement; the first match in Id order.
    if (const auto* answer = AnswerOf(patients_, [&] { return lookup.Key(); })) {
        if (*answer)
            pat.ShowRow(**answer);
        return answer->has_value();
    }
    if (lookup.byId)
        return pat.Locate("ID", {lookup.id}, LocateOptions{true, true});
    return pat.Locate("Name;Vorname;Id", {lookup.surname, lookup.given, lookup.id},
                      LocateOptions{true, true});
}

bool Registration::MarkChanges(const std::optional<std::string>& datum,
                               const std::optional<std::string>& status,
                               std::string studyDateText) const {
    RemoveSpaces(studyDateText);
    std::optional<std::string> newDatum = datum;
    if (studyDateText.size() == 10) {
        try {
            newDatum =
                StoredFromText(FieldType::Date, studyDateText, module_.DICOMSession.dateFormat());
        } catch (const std::exception&) {
            newDatum = ToIso(Today());
        }
    }
    return newDatum != datum || status != "1";
}

void Registration::MarkPatientFound() {
    Table& pat = module_.PatTable;
    try {
        RemoveSpaces(program_.StudyDateText);
        Field& datum = pat.FieldByName("Datum");
        Field& status = pat.FieldByName("Status");
        if (deferMarks_) {
            // Kept for WriteMarks, compared with the mark kept before it, as that row
            // would hold it.
            const std::optional<std::string>& number = pat.FieldByName("Patnr").StoredValue();
            if (!number || !pat.CurrentRow())
                return;
            const auto kept = marks_.find(*number);
            const bool changes =
                kept == marks_.end()
                    ? MarkChanges(datum.StoredValue(), status.StoredValue(), program_.StudyDateText)
                    : program_.StudyDateText.size() == 10 &&
                          program_.StudyDateText != kept->second.studyDateText;
            if (!changes)
                return;
            SqlRow row = kept == marks_.end() ? *pat.CurrentRow() : kept->second.row;
            marks_[*number] = Mark{std::move(row), program_.StudyDateText};
            return;
        }
        // A row that already holds these values is not written again: the same
        // patient comes back for every image of a run.
        if (!MarkChanges(datum.StoredValue(), status.StoredValue(), program_.StudyDateText))
            return;
        pat.Edit();
        if (program_.StudyDateText.size() == 10) {
            try {
                datum.SetAsString(program_.StudyDateText);
            } catch (const std::exception&) {
                datum.SetAsDateTime({Today(), Now()});
            }
        }
        status.SetAsInteger(1);
        pat.Post();
        FlushTable(pat);
        // The rows prefetched of this patient are as they were before.
        const std::optional<std::string> number = pat.FieldByName("Patnr").StoredValue();
        std::erase_if(patients_, [&](const auto& answer) {
            return answer.second && pat.ValueIn(*answer.second, "Patnr") == number;
        });
    } catch (const std::exception&) {
        // An edit left open would be posted by the next lookup's move.
        CancelQuietly(pat);
        ForgetPrefetched();
    }
}

bool Registration::FindPatient(std::string patientId, std::string patientName) {
    try {
        if (!LocatePatient(std::move(patientId), std::move(patientName)))
            return false;
    } catch (const std::exception&) {
        ForgetPrefetched();
        return false;
    }
    if (!creationsOnly_ && !std::exchange(skipNextMark_, false))
        MarkPatientFound();
    return true;
}

bool Registration::AddMissingPatient(const tDIcomRec& record) {
    patientAdded_ = false;
    try {
        if (LocatePatient(record.PatientID, record.PatientName))
            return false;
    } catch (const std::exception&) {
        ForgetPrefetched();
        return false;
    }
    AddPatient(record);
    return patientAdded_;
}

void Registration::DeferWrites(bool defer) {
    deferImageInserts_ = defer;
    deferMarks_ = defer;
    marks_.clear();
}

void Registration::WriteMarks() {
    if (marks_.empty())
        return;
    std::map<std::string, Mark> marks = std::move(marks_);
    marks_.clear();
    Table& pat = module_.PatTable;
    Transaction transaction(module_.TCPDatabase);
    for (auto& [number, mark] : marks) {
        pat.ShowRow(std::move(mark.row));
        pat.Edit();
        Field& datum = pat.FieldByName("Datum");
        if (mark.studyDateText.size() == 10) {
            try {
                datum.SetAsString(mark.studyDateText);
            } catch (const std::exception&) {
                datum.SetAsDateTime({Today(), Now()});
            }
        }
        pat.FieldByName("Status").SetAsInteger(1);
        pat.PostDeferred();
    }
    transaction.Commit();
}

void Registration::AddPatient(const tDIcomRec& record) {
    patientAdded_ = false;
    if (!MayWrite(record.PatientID))
        return;
    // The new row may be what a lookup of its ID prefetched as not there (a lookup by ID
    // or by name ends its key with the ID). A row found stays the first match of its
    // lookup (the new row comes last in Id order among equal IDs), and the answers are
    // rows, which a table opened again shows as well.
    const std::string id = FoldedId(PatientIdKey(record.PatientID));
    std::erase_if(patients_, [&](const auto& answer) {
        const std::string& key = answer.first;
        return !answer.second && key.size() > id.size() &&
               key[key.size() - id.size() - 1] == '\x1f' &&
               FoldedId(key.substr(key.size() - id.size())) == id;
    });
    Table& pat = module_.PatTable;
    try {
        // Closing drops an edit that an earlier failure left behind. A table at rest is
        // left open: closing and opening it again would change nothing here.
        if (pat.State() != DataSetState::Browse)
            pat.Close();
    } catch (const std::exception&) {
        program_.ui.Exclamation();
        program_.ShowMessage("DB-Error \"Patient-Table\"");
        return;
    }
    try {
        pat.Open();
        module_.StudyTable.Open();
        if (!WaitForTableIdle(pat))
            program_.ShowMessage("No access: PatTable");
        pat.EnableControls();
        pat.CancelRange();
        // The before-insert event refreshes the table.
        pat.Append();
        try {
            FillFromElements(record, TargetRow::Patient);
        } catch (const std::exception&) {
        }
        pat.FieldByName("Bemerkung").SetAsString("");
        pat.FieldByName("Status1").SetAsInteger(program_.MediaMode ? 1 : 0);
        pat.FieldByName("Status").SetAsInteger(program_.MediaMode ? 0 : 1);
        try {
            std::string name = record.PatientName;
            if (name.empty() || name == "0")
                name = PatientIdKey(record.PatientID);
            const PatientNameParts parts = SplitPatientName(std::move(name));
            pat.FieldByName("Name").SetAsString(parts.surname);
            pat.FieldByName("Vorname").SetAsString(parts.given);
            Field& datum = pat.FieldByName("Datum");
            datum.SetAsDateTime({Today(), Now()});
            try {
                datum.SetAsString(program_.StudyDateText);
            } catch (const std::exception&) {
            }
        } catch (const std::exception&) {
        }
        // Adding patients and studies only, the row goes to the server with the next
        // statement: its studies follow once it is looked up.
        if (creationsOnly_)
            pat.PostDeferred();
        else
            pat.Post();
        FlushTable(pat);
        patientAdded_ = true;
    } catch (const std::exception&) {
        // A half-filled row left in insert state would be posted by the next lookup's
        // move; the next object of the patient adds it whole instead.
        CancelQuietly(pat);
    }
}

std::string Registration::StudyUidKey(std::string studyInstanceUid) {
    RemoveSpaces(studyInstanceUid);
    RemoveControlChars(studyInstanceUid);
    Table& study = module_.StudyTable;
    if (study.FieldByName("Frei1").Size() <= kUidColumnLength &&
        studyInstanceUid.size() > kUidColumnLength) {
        studyInstanceUid = LastChars(studyInstanceUid, kUidColumnLength);
    }
    return studyInstanceUid;
}

std::string Registration::ImageNameKey(const std::string& imageName) {
    std::string key = imageName;
    const int size = module_.BildTable.FieldByName("bildname").Size();
    if (size > 0 && key.size() > static_cast<size_t>(size))
        key.resize(static_cast<size_t>(size));
    return key;
}

namespace {

std::string AnswerKey(const std::optional<std::string>& number, const std::string& text) {
    return (number ? *number : std::string("\x1e")) + "\x1f" + text;
}

}  // namespace

bool Registration::LocateStudy(std::string studyInstanceUid) {
    Table& study = module_.StudyTable;
    // A study table closed by an earlier failure is opened again, so that the
    // patient's studies are found instead of being added once more.
    if (!study.Active())
        study.Open();
    studyInstanceUid = StudyUidKey(std::move(studyInstanceUid));
    // An exact locate within the current patient's studies, first in Vnr order: one
    // indexed statement finds every row this program wrote, as AddStudy stores
    // Frei1 already cleaned of blanks and control characters.
    const auto* answer = AnswerOf(studies_, [&] {
        return AnswerKey(module_.PatTable.FieldByName("Patnr").StoredValue(), studyInstanceUid);
    });
    if (answer != nullptr) {
        // Compared cleaned as well (see Prefetch).
        if (*answer)
            study.ShowRow(**answer);
        return answer->has_value();
    }
    if (study.Locate("Frei1", {studyInstanceUid}))
        return true;
    // A row that another program wrote may hold the UID with blanks or control
    // characters (a trailing blank, a padding zero): each of the patient's studies
    // is compared cleaned, so that such a study is found instead of added again.
    // With no equal row the cursor stays on the patient's last study.
    study.DisableControls();
    struct Enable {
        Table& table;
        ~Enable() { table.EnableControls(); }
    } enable{study};
    for (study.First(); !study.Eof(); study.Next()) {
        std::optional<std::string> stored = study.FieldByName("Frei1").StoredValue();
        std::string cleaned = stored.value_or(std::string());
        RemoveSpaces(cleaned);
        RemoveControlChars(cleaned);
        if (cleaned == studyInstanceUid)
            return true;
    }
    return false;
}

bool Registration::FindStudy(std::string studyInstanceUid) {
    try {
        return LocateStudy(std::move(studyInstanceUid));
    } catch (const std::exception&) {
        ForgetPrefetched();
        return false;
    }
}

void Registration::AddStudy(const tDIcomRec* record) {
    if (record == nullptr || !MayWrite(record->PatientID))
        return;
    Table& study = module_.StudyTable;
    try {
        if (!WaitForTableIdle(study))
            program_.ShowMessage("No access: Studytable");
        study.EnableControls();
        // The study table stays within the current patient's studies: the before-post
        // event links the row to that patient, and the posted row is the current one
        // afterwards, with no need to reopen the table. The before-insert event
        // refreshes the table.
        study.Append();
        FillFromElements(*record, TargetRow::Study);
        if (creationsOnly_) {
            // Nothing looks at the row here: it goes to the server with the commit.
            study.PostDeferred();
            studies_.erase(AnswerKey(module_.PatTable.FieldByName("Patnr").StoredValue(),
                                     StudyUidKey(StoredStudyUid(*record))));
            return;
        }
        study.Post();
        FlushTable(study);
        // The row just written is looked for afresh.
        const std::string uid = StudyUidKey(StoredStudyUid(*record));
        studies_.erase(AnswerKey(module_.PatTable.FieldByName("Patnr").StoredValue(), uid));
        // Positions the cursor the way later images of the object expect it: on the
        // study of that UID, else on the row just posted, the patient's last study. The
        // row just posted is that study when it holds the UID (the patient had none).
        if (study.FieldByName("Frei1").StoredValue().value_or(std::string()) != uid)
            FindStudy(StoredStudyUid(*record));
    } catch (const std::exception&) {
        ForgetPrefetched();
        try {
            study.Close();
        } catch (const std::exception&) {
        }
    }
}

namespace {

// The object's own element tags, sorted: an entry from inside an item counts only where
// the object has no entry of that tag of its own, so that an identifier of an Other
// Patient IDs or Request Attributes Sequence never replaces the object's own, whatever
// their order in the file.
std::vector<uint32_t> OwnTags(const tDIcomRec& record) {
    std::vector<uint32_t> tags;
    for (const tElementEntry& entry : record.ElementList) {
        if (entry.Depth == 0)
            tags.push_back(uint32_t(entry.Group) << 16 | entry.Element);
    }
    std::sort(tags.begin(), tags.end());
    return tags;
}

bool Counts(const tElementEntry& entry, const std::vector<uint32_t>& ownTags) {
    return entry.Depth == 0 || !std::binary_search(ownTags.begin(), ownTags.end(),
                                                   uint32_t(entry.Group) << 16 | entry.Element);
}

}  // namespace

std::string Registration::StoredStudyUid(const tDIcomRec& record) {
    // As Counts decides, in one pass without a list of tags (this runs for every file):
    // the last entry of each tag, the object's own where it has one, else the last one
    // from inside an item.
    struct Choice {
        const tElementEntry* own = nullptr;
        const tElementEntry* nested = nullptr;
        std::string Text() const {
            const tElementEntry* entry = own != nullptr ? own : nested;
            return entry != nullptr ? std::string(entry->Value) : std::string();
        }
    };
    Choice uid, privateUid, sop;
    for (const tElementEntry& entry : record.ElementList) {
        Choice* choice = nullptr;
        if (entry.Group == 0x0020 && entry.Element == 0x000D)
            choice = &uid;
        else if (entry.Group == 0x0021 && entry.Element == 0x1071)
            choice = &privateUid;
        else if (entry.Group == 0x0008 && entry.Element == 0x0018)
            choice = &sop;
        if (choice != nullptr)
            (entry.Depth == 0 ? choice->own : choice->nested) = &entry;
    }
    std::string uidChoice = uid.Text();
    RemoveSpaces(uidChoice);
    std::string privateChoice = privateUid.Text();
    RemoveSpaces(privateChoice);
    RemoveControlChars(privateChoice);
    std::string sopChoice = sop.Text();
    RemoveSpaces(sopChoice);
    // A long UID keeps its end, where UIDs differ; the private text is cut at its end
    // by the column.
    int size = 0;
    try {
        size = module_.StudyTable.FieldByName("Frei1").Size();
    } catch (const std::exception&) {
        size = kUidColumnLength;  // the archive's column
    }
    if (!uidChoice.empty() || privateChoice.empty()) {
        std::string& uid = !uidChoice.empty() ? uidChoice : sopChoice;
        if (size <= kUidColumnLength)
            uid = LastChars(uid, kUidColumnLength);
        return uid;
    }
    if (size > 0 && privateChoice.size() > static_cast<size_t>(size))
        privateChoice.resize(static_cast<size_t>(size));
    return privateChoice;
}

void Registration::FillFromElements(const tDIcomRec& record, TargetRow target) {
    const bool patient = target == TargetRow::Patient;
    Table& table = patient ? module_.PatTable : module_.StudyTable;
    const std::vector<uint32_t> ownTags = OwnTags(record);
    for (const tElementEntry& entry : record.ElementList) {
        if (!Counts(entry, ownTags))
            continue;
        const std::string_view value = entry.Value;
        auto is = [&](uint16_t g, uint16_t e) { return entry.Group == g && entry.Element == e; };
        if (patient) {
            if (is(0x0010, 0x0020)) {
                table.FieldByName("Id").SetAsString(PatientIdKey(record.PatientID));
            } else if (is(0x0010, 0x0030)) {
                Field& birth = table.FieldByName("Geburtstag");
                try {
                    birth.SetAsString(BirthDateText(program_, std::string(value)));
                } catch (const std::exception&) {
                    birth.Clear();
                }
            } else if (is(0x0010, 0x1040)) {
                table.FieldByName("Adresse").SetAsString(value.substr(0, 50));
            } else if (is(0x0010, 0x0040)) {
                table.FieldByName("Geschlecht").SetAsString(value.substr(0, 1));
            }
            continue;
        }
        if (is(0x0020, 0x0010)) {
            table.FieldByName("Id").SetAsString(value);
        } else if (is(0x0020, 0x0012) || is(0x0008, 0x0050)) {
            table.FieldByName("Zugriffsnummer").SetAsString(value);
        } else if (is(0x0008, 0x1010)) {
            table.FieldByName("Stationsname").SetAsString(value);
        } else if (is(0x0008, 0x1030)) {
            try {
                Field& description = table.FieldByName("Beschreibung");
                description.SetAsString(description.IsNull()
                                            ? std::string(value)
                                            : description.AsString() + " " + std::string(value));
            } catch (const std::exception&) {
            }
        } else if (is(0x0008, 0x0090) || is(0x0032, 0x1032)) {
            std::string physician(value);
            if (size_t caret = physician.find('^'); caret != std::string::npos)
                physician[caret] = ' ';
            table.FieldByName("Arzt").SetAsString(physician);
        }
    }
    if (patient)
        return;
    if (const std::string uid = StoredStudyUid(record); !uid.empty())
        table.FieldByName("Frei1").SetAsString(uid);
}

bool Registration::WaitForTableIdle(Table& table) {
    try {
        const uint32_t start = program_.clock.TickCount();
        for (;;) {
            const DataSetState state = table.State();
            if (state != DataSetState::Edit && state != DataSetState::Insert)
                return true;
            program_.WaitProcessing(100);
            if (static_cast<uint32_t>(program_.clock.TickCount() - start) >= kIdleTimeoutMs)
                return false;
        }
    } catch (const std::exception&) {
        program_.ui.Beep();
        return false;
    }
}

bool Registration::LocateImage(const std::string& imageName) {
    Table& bild = module_.BildTable;
    // An image table closed by a failed append is opened again, so that the image
    // is looked for instead of being taken as new.
    if (!bild.Active())
        bild.Open();
    FlushTable(bild);
    // The column keeps the first characters of a longer name; the name is compared
    // in that form, so that a long medium key is recognised on a later run.
    const std::string key = ImageNameKey(imageName);
    const auto* answer = AnswerOf(images_, [&] {
        return AnswerKey(module_.StudyTable.FieldByName("Vnr").StoredValue(), AsciiLower(key));
    });
    if (answer != nullptr) {
        if (*answer)
            bild.ShowRow(**answer);
        return answer->has_value();
    }
    // One indexed statement within the current study, ASCII letters folded.
    return bild.Locate("bildname", {key}, LocateOptions{true});
}

bool Registration::IsNewImage(const std::string& imageName) {
    try {
        return !LocateImage(imageName);
    } catch (const std::exception&) {
        ForgetPrefetched();
        return true;
    }
}

Registration::ImageRows Registration::LookUpImage(const tDIcomRec& record,
                                                  const std::string& imageName) {
    ImageRows rows;
    try {
        if (!LocatePatient(record.PatientID, record.PatientName))
            rows.outcome = ImageRows::Outcome::NoPatient;
        else if (!LocateStudy(StoredStudyUid(record)))
            rows.outcome = ImageRows::Outcome::NoStudy;
        else if (!LocateImage(imageName))
            rows.outcome = ImageRows::Outcome::NoImage;
        else
            rows.outcome = ImageRows::Outcome::Found;
    } catch (const std::exception& e) {
        ForgetPrefetched();
        rows.outcome = ImageRows::Outcome::DatabaseError;
        rows.error = e.what();
    }
    return rows;
}

bool Registration::AddImage(const tDIcomRec* record, const std::string& imageName,
                            const std::string& iconName) {
    if (record == nullptr)
        return false;
    Table& bild = module_.BildTable;
    try {
        bild.Open();
    } catch (const std::exception&) {
        program_.ui.Exclamation();
        program_.AddLogLine("DB-Error #8");
        program_.ShowMessage("DB-Error \"BildTable\"");
        return false;
    }
    AppendStep = 0;
    try {
        SaveTableChanges(bild);
        if (!WaitForTableIdle(bild))
            program_.AddLogLine("No access: BildTable");

        // The new row is filled while it is being inserted and written by the final
        // post as one INSERT: a single statement, so a failure anywhere leaves no row
        // behind, other programs never see a half-filled row, and the image costs one
        // write. (Post returns the row as written; the before-insert event refreshes.)
        AppendStep = 1;
        bild.Append();
        AppendStep = 2;
        AppendStep = 3;
        AppendStep = 4;
        bild.Edit();  // the row is still being inserted: it stays so
        AppendStep = 5;

        AppendStep = 7;
        std::string remark = record->Remark;
        if (!record->Remark2.empty())
            remark += " / " + record->Remark2;
        bild.FieldByName("bemerkung").SetAsString(TrimName(std::move(remark)));
        AppendStep = 8;
        (void)bild.FieldByName("bildname").AsString();
        AppendStep = 9;
        if (record->Compressed && record->BitsAllocated == 8 && record->SamplesPerPixel == 1)
            bild.FieldByName("Frei1").SetAsString("JPEGFRAMES");
        AppendStep = 10;

        bild.FieldByName("bildname").SetAsString(imageName);
        bild.FieldByName("kleinbild").SetAsString(iconName);
        std::vector<std::string> lines;
        AppendStep = 11;
        const std::string remarkLines[] = {
            "SeriesUID=" + record->SeriesInstanceUID.str(),
            "SeriesNumber=" + record->SeriesNumber.str(),
            "StudyID=" + record->StudyID.str(),
            "StudyUID=" + record->StudyInstanceUID.str(),
            "StudyDate=" + record->StudyDate.str(),
            "Modality=" + record->Modality.str(),
            "Frames=" + std::to_string(record->NumberOfFrames),
        };
        for (const std::string& line : remarkLines) {
            lines.push_back(line);
            ++AppendStep;
        }
        try {
            bild.FieldByName("bildmemo").SetLines(lines);
        } catch (const std::exception&) {
            program_.AddLogLine("DB exception append pic " + std::to_string(AppendStep));
            try {
                SaveLinesAsFile(program_.dirs.DicomDir + "data.txt", lines);
            } catch (const std::exception&) {
            }
        }
        AppendStep = 19;

        Field& date = bild.FieldByName("bilddatum");
        const std::string& dateText = record->ImageDate.size() > 4   ? record->ImageDate.str()
                                      : record->StudyDate.size() > 4 ? record->StudyDate.str()
                                                                     : std::string();
        if (dateText.empty()) {
            date.SetAsDateTime({Today(), {}});
        } else {
            try {
                date.SetAsString(dateText);
            } catch (const std::exception&) {
                date.SetAsDateTime({Today(), {}});
            }
        }

        if (deferImageInserts_)
            bild.PostDeferred();
        else
            bild.Post();
        FlushTable(bild);
        // The name is there now: it is looked for afresh.
        images_.erase(AnswerKey(module_.StudyTable.FieldByName("Vnr").StoredValue(),
                                AsciiLower(ImageNameKey(imageName))));
        AppendStep = 20;
        lines.clear();
        AppendStep = 21;
        return true;
    } catch (const std::exception&) {
        // A failed post wrote nothing; the row being inserted goes with the table.
        ForgetPrefetched();
        program_.AddLogLine("DB exception append pic " + std::to_string(AppendStep));
        try {
            bild.Close();
        } catch (const std::exception&) {
        }
        return false;
    }
}

void Registration::ForgetPrefetched() noexcept {
    patients_.clear();
    studies_.clear();
    images_.clear();
}

std::vector<bool> Registration::RowsToWrite(const std::vector<Lookup>& files) {
    std::vector<bool> writes(files.size(), true);
    Prefetch(files);
    try {
        if (patients_.empty())
            return writes;
        Table& pat = module_.PatTable;
        for (size_t f = 0; f < files.size(); ++f) {
            const auto patient =
                patients_.find(PatientLookupOf(files[f].patientId, files[f].patientName).Key());
            if (patient == patients_.end() || !patient->second)
                continue;
            const SqlRow& row = *patient->second;
            const auto study =
                studies_.find(AnswerKey(pat.ValueIn(row, "Patnr"), StudyUidKey(files[f].studyUid)));
            writes[f] = study == studies_.end() || !study->second;
        }
    } catch (const std::exception&) {
        writes.assign(files.size(), true);
    }
    ForgetPrefetched();
    return writes;
}

bool Registration::Prefetched(const Lookup& file) {
    return patients_.contains(PatientLookupOf(file.patientId, file.patientName).Key());
}

void Registration::Prefetch(const std::vector<Lookup>& files, bool withImages) {
    ForgetPrefetched();
    Table& pat = module_.PatTable;
    Table& study = module_.StudyTable;
    Table& bild = module_.BildTable;
    try {
        if (files.empty() || !pat.Active() || !study.Active() || !bild.Active() ||
            pat.State() != DataSetState::Browse || study.State() != DataSetState::Browse ||
            bild.State() != DataSetState::Browse) {
            return;
        }
        // The patients, in the order FindPatient looks them up in.
        std::vector<PatientLookup> lookups;
        for (const Lookup& file : files)
            lookups.push_back(PatientLookupOf(file.patientId, file.patientName));
        std::string order = pat.IndexFieldNames();
        if (order.empty())
            order = "Name";
        pat.SetIndexFieldNames("ID");
        Answers patients;
        for (const bool byId : {true, false}) {
            std::vector<LocateRequest> requests;
            std::vector<std::string> keys;
            for (const PatientLookup& lookup : lookups) {
                if (lookup.byId != byId || patients.contains(lookup.Key()) ||
                    std::find(keys.begin(), keys.end(), lookup.Key()) != keys.end()) {
                    continue;
                }
                keys.push_back(lookup.Key());
                requests.push_back(
                    {byId ? std::vector<std::string>{lookup.id}
                          : std::vector<std::string>{lookup.surname, lookup.given, lookup.id},
                     {}});
            }
            if (requests.empty())
                continue;
            auto rows = pat.LocateMany(byId ? "ID" : "Name;Vorname;Id", requests,
                                       LocateOptions{true, true});
            for (size_t i = 0; i < keys.size(); ++i)
                patients[keys[i]] = std::move(rows[i]);
        }
        pat.SetIndexFieldNames(order);

        // The studies of the patients found, within each patient's studies.
        Answers studies;
        std::vector<LocateRequest> requests;
        std::vector<std::string> keys;
        for (size_t f = 0; f < files.size(); ++f) {
            const std::optional<SqlRow>& patient = patients.at(lookups[f].Key());
            if (!patient)
                continue;
            const std::optional<std::string>& number = pat.ValueIn(*patient, "Patnr");
            const std::string uid = StudyUidKey(files[f].studyUid);
            const std::string key = AnswerKey(number, uid);
            if (std::find(keys.begin(), keys.end(), key) != keys.end())
                continue;
            keys.push_back(key);
            requests.push_back({{uid}, {number}});
        }
        if (!requests.empty()) {
            auto rows = study.LocateMany("Frei1", requests);
            for (size_t i = 0; i < keys.size(); ++i)
                studies[keys[i]] = std::move(rows[i]);
        }
        // A study not found by its UID may be stored with blanks or control characters (by
        // another program): as LocateStudy does, the patient's studies are compared
        // cleaned, all such patients' in one exchange. None found then answers for that
        // comparison too; a patient of very many studies is left to LocateStudy.
        std::vector<std::vector<std::optional<std::string>>> ranges;
        std::vector<size_t> unfound;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (!studies[keys[i]]) {
                ranges.push_back(requests[i].range);
                unfound.push_back(i);
            }
        }
        if (!ranges.empty()) {
            auto all = study.RowsOfRanges(ranges, kMaxStudiesCompared);
            for (size_t j = 0; j < unfound.size() && j < all.size(); ++j) {
                const size_t i = unfound[j];
                if (all[j].size() >= static_cast<size_t>(kMaxStudiesCompared)) {
                    studies.erase(keys[i]);
                    continue;
                }
                for (SqlRow& row : all[j]) {
                    std::string cleaned = study.ValueIn(row, "Frei1").value_or(std::string());
                    RemoveSpaces(cleaned);
                    RemoveControlChars(cleaned);
                    if (cleaned == requests[i].values[0]) {
                        studies[keys[i]] = std::move(row);
                        break;
                    }
                }
            }
        }
        if (!withImages) {
            patients_ = std::move(patients);
            studies_ = std::move(studies);
            return;
        }

        // The images, within each study found.
        Answers images;
        requests.clear();
        keys.clear();
        for (size_t f = 0; f < files.size(); ++f) {
            const std::optional<SqlRow>& patient = patients.at(lookups[f].Key());
            if (!patient)
                continue;
            const auto found = studies.find(
                AnswerKey(pat.ValueIn(*patient, "Patnr"), StudyUidKey(files[f].studyUid)));
            if (found == studies.end() || !found->second)
                continue;
            const std::optional<std::string>& number = study.ValueIn(*found->second, "Vnr");
            const std::string name = ImageNameKey(files[f].imageKey);
            const std::string key = AnswerKey(number, AsciiLower(name));
            if (std::find(keys.begin(), keys.end(), key) != keys.end())
                continue;
            keys.push_back(key);
            requests.push_back({{name}, {number}});
        }
        if (!requests.empty()) {
            auto rows = bild.LocateMany("bildname", requests, LocateOptions{true});
            for (size_t i = 0; i < keys.size(); ++i)
                images[keys[i]] = std::move(rows[i]);
        }
        patients_ = std::move(patients);
        studies_ = std::move(studies);
        images_ = std::move(images);
    } catch (const std::exception&) {
        ForgetPrefetched();
    }
}

}  // namespace dbr
