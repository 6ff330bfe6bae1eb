#pragma once

#include <memory>

#include "app/recover_form.h"
#include "dicom/reader.h"
#include "imaging/bmfo.h"
#include "platform/program.h"

namespace dbr {

// The program's start-up objects in the order they are created: the main window's
// logic first (its creation derives the installation folders and restores the
// settings), then the objects of the other subsystems that read those folders.
class Application {
  public:
    Application(OperatorInterface& ui, Clock& clock, RegistryFile registry);
    ~Application();

    // Program start: the main window's creation, then the other start-up objects.
    void Start();

    Program program;
    DbRecoverForm form;
    DicomReader reader;
    TBMForm bmForm;
};

}  // namespace dbr
