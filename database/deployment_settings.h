#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace dbr {

// Registry key of the table engine's own settings, and the value that names the
// table password file.
inline constexpr std::string_view kTableEngineKey = "Table Engine";
inline constexpr std::string_view kPasswordFileValue = "PasswordFile";

// What an alias of the registry file section [Table Engine\Aliases] names:
// "sqlite:<path>" or a libpq URI ("postgresql://user@host:port/dbname"). A relative
// SQLite path (and a relative password file) is taken from the registry file's
// folder, so that an installation can be moved as a whole. nullopt when the alias is
// not configured.
std::optional<std::string> AliasDefinition(const RegistryFile& registry, std::string_view alias);

// The two table passwords of the archive. They go to the database server only: they
// are never logged, shown or written anywhere.
struct TablePasswords {
    std::string TablePassword1;
    std::string TablePassword2;
};

using EnvironmentLookup = std::function<const char*(const char*)>;

// The passwords from the environment variables PELTO_TABLE_PASSWORD1 and
// PELTO_TABLE_PASSWORD2, else from the password file that the registry file names
// ([Table Engine] PasswordFile, lines "TablePassword1=..." and "TablePassword2=...").
// A password file that users other than its owner may read, or that is not this
// user's, is refused: its passwords are not used and `problem` says why (it never
// holds a password).
// A registry file that holds a database password (an alias's connection text with a
// password) and that users other than its owner may read also gets a line in `problem`
// that names it; the password is still used.
TablePasswords LoadTablePasswords(const RegistryFile& registry, std::string& problem,
                                  const EnvironmentLookup& getenv = std::getenv);

// Whether a database alias's connection text holds a password: a "password=" setting, a
// "password" parameter of a URI, or a URI's user with a password (user:secret@host).
bool HoldsPassword(std::string_view definition);

}  // namespace dbr
