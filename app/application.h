#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/recover_form.h"
#include "dicom/reader.h"
#include "imaging/bmfo.h"
#include "platform/program.h"

namespace dbr {

// The registry file that `registryOption` (--registry), $PELTO_REGISTRY or the default
// names. When no file exists there, returns nullopt and sets `missing` to
// "Registry file not found: PATH".
std::optional<RegistryFile> FindRegistryFile(const std::string& registryOption,
                                             std::string& missing);

// FindRegistryFile for a headless run or a command; writes what is missing to `err` (the
// caller exits with status 2).
std::optional<RegistryFile> LoadRegistryFile(const std::string& registryOption, std::FILE* err);

class TDataModule1;
class Registration;
class FileRegistration;

// The program's start-up objects in the order they are created: the main window's
// logic first (its creation derives the installation folders and restores the
// settings), then the data module with the archive tables, then the hidden icon form.
class Application {
  public:
    Application(OperatorInterface& ui, Clock& clock, RegistryFile registry);
    ~Application();

    // Program start: the main window's creation, the data module, the icon form; the
    // scans then register each file they visit. Without tables (for the one-shot
    // commands) the data module is not loaded.
    void Start(bool withTables = true);
    // Whether Start opened the archive tables (a run can register what it finds).
    bool TablesOpen() const;

    Program program;
    DbRecoverForm form;
    DicomReader reader;
    std::unique_ptr<TDataModule1> dataModule;
    std::unique_ptr<Registration> registration;
    TBMForm bmForm;

  private:
    // Stands in for the file step when the data module could not be loaded: every
    // scan then ends at its start with the reason.
    class MissingTables final : public RegistrationStep {
      public:
        void BeginRegistration() override;
        void RegisterFile(const std::string&, const std::string&) override {}
        std::string reason;
    };

    std::unique_ptr<FileRegistration> fileStep_;
    MissingTables missingTables_;
};

}  // namespace dbr
