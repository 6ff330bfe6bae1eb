#include "app/application.h"

#include <filesystem>
#include <stdexcept>

#include "app/file_registration.h"
#include "database/datmodul.h"
#include "database/registration.h"
#include "dicom/frame_decoders.h"

namespace dbr {

Application::Application(OperatorInterface& ui, Clock& clock, RegistryFile registry)
    : program(ui, clock, std::move(registry)), form(program), reader(program) {}

// Defaulted here because the unique_ptr members need the complete types, which the header only
// forward-declares.
Application::~Application() = default;

void Application::Start(bool withTables) {
    form.FormCreate();
    // The time a compressed frame may take in the decoder program (no process starts
    // before a frame comes).
    FrameDecoders::Shared().SetTimeLimit(DecodeTimeLimit(program.registry));
    // No registration step is set on this path, and TablesOpen stays false.
    if (!withTables) {
        bmForm.FormCreate();
        return;
    }
    try {
        dataModule = std::make_unique<TDataModule1>(program);
        dataModule->DataModule1Create();
    } catch (const std::exception& e) {
        // Drops the half-created module, so that the test below and TablesOpen both see the
        // failure.
        dataModule.reset();
        missingTables_.reason = e.what();
        // The module could not be loaded (no usable alias, no connection): the error
        // box says why, and a run then reports it again when it opens the tables.
        program.ShowMessageBox(MessageKind::Error, "Error", e.what(), Buttons(MessageButton::Ok),
                               MessageButton::Ok);
    }
    bmForm.FormCreate();
    if (dataModule) {
        registration = std::make_unique<Registration>(program, *dataModule);
        // The step keeps references to these objects, and its destructor still registers queued
        // files, so it must be destroyed before them; its later declaration in the class ensures
        // that.
        fileStep_ =
            std::make_unique<FileRegistration>(form, reader, *dataModule, *registration, bmForm);
        form.SetRegistrationStep(fileStep_.get());
    } else {
        form.SetRegistrationStep(&missingTables_);
    }
}

std::optional<RegistryFile> FindRegistryFile(const std::string& registryOption,
                                             std::string& missing) {
    const std::filesystem::path path = RegistryFile::Locate(registryOption);
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as missing instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec)) {
        missing = "Registry file not found: " + path.string();
        return std::nullopt;
    }
    return RegistryFile::Load(path);
}

std::optional<RegistryFile> LoadRegistryFile(const std::string& registryOption, std::FILE* err) {
    std::string missing;
    auto registry = FindRegistryFile(registryOption, missing);
    if (!registry)
        std::fprintf(err, "%s\n", missing.c_str());
    return registry;
}

bool Application::TablesOpen() const {
    return dataModule != nullptr && dataModule->PatTable.Active() &&
           dataModule->StudyTable.Active() && dataModule->BildTable.Active();
}

void Application::MissingTables::BeginRegistration() {
    throw std::runtime_error("The archive tables are not available: " + reason);
}

}  // namespace dbr
