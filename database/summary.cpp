/*
 * Counts the rows of the three archive tables inside one read transaction and prints the totals,
 * or reports the failure on err and returns 1.
 */
#include "database/summary.h"

#include <cstdint>
#include <exception>

#include "database/datmodul.h"

namespace dbr {

int SummaryCommand(Program& program, std::ostream& out, std::ostream& err) {
    auto module = TDataModule1::ForCommand(program, err);
    try {
        ReadTransaction snapshot(module->TCPDatabase);
        module->OpenTables();
        // The study and image tables follow their masters' current rows; every row counts.
        module->StudyTable.CancelRange();
        module->BildTable.CancelRange();
        const int64_t patients = module->PatTable.RecordCount();
        const int64_t studies = module->StudyTable.RecordCount();
        const int64_t images = module->BildTable.RecordCount();
        // Written only after all three counts have succeeded, so a failed read leaves no partial
        // totals on out.
        out << "Patients: " << patients << "\nStudies: " << studies << "\nImages: " << images
            << "\n";
    } catch (const std::exception& e) {
        err << "Cannot read the archive tables: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace dbr
