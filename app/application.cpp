#include "app/application.h"

namespace dbr {

Application::Application(OperatorInterface& ui, Clock& clock, RegistryFile registry)
    : program(ui, clock, std::move(registry)), form(program), reader(program) {}

Application::~Application() = default;

void Application::Start() {
    form.FormCreate();
    bmForm.FormCreate();
}

}  // namespace dbr
