/*
 * Finds out which database an alias stands for and which passwords open its tables. Both lookups
 * start from the registry file and share one helper for relative paths. An alias without a usable
 * definition gives nullopt; a refused password file leaves both passwords empty and its reason in
 * `problem`.
 */
#include "database/deployment_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/text.h"

namespace dbr {

namespace {

std::string FromRegistryFolder(const RegistryFile& registry, const std::string& path) {
    std::filesystem::path p(path);
    if (p.is_absolute() || registry.path().empty())
        return path;
    // Normalising is purely textual: with the registry file in /opt/app, "../data/a.db" becomes
    // "/opt/data/a.db".
    return (registry.path().parent_path() / p).lexically_normal().string();
}

}  // namespace

std::optional<std::string> AliasDefinition(const RegistryFile& registry, std::string_view alias) {
    std::optional<std::string> value;
    try {
        value = registry.ReadString(kAliasKey, alias);
    } catch (const RegistryError&) {
        return std::nullopt;
    }
    if (!value)
        return std::nullopt;
    std::string def(TrimBlanks(*value));
    if (def.empty())
        return std::nullopt;
    // The prefix matches in any letter case but is returned in lower case.
    if (def.size() >= 7 && EqualsNoCase(def.substr(0, 7), "sqlite:"))
        return "sqlite:" + FromRegistryFolder(registry, def.substr(7));
    return def;
}

TablePasswords LoadTablePasswords(const RegistryFile& registry, std::string& problem,
                                  const EnvironmentLookup& getenv) {
    problem.clear();
    TablePasswords result;
    const char* env1 = getenv("PELTO_TABLE_PASSWORD1");
    const char* env2 = getenv("PELTO_TABLE_PASSWORD2");
    // One variable is enough to bypass the file, even if it is set to an empty text; the other
    // password then stays empty.
    if (env1 || env2) {
        if (env1)
            result.TablePassword1 = env1;
        if (env2)
            result.TablePassword2 = env2;
        return result;
    }
    std::string file = registry.ReadStringOrEmpty(kTableEngineKey, kPasswordFileValue);
    if (TrimBlanks(file).empty())
        return result;
    file = FromRegistryFolder(registry, std::string(TrimBlanks(file)));
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "The table password file " + file + " cannot be read.";
        return result;
    }
    // The mask 077 covers all group and other permissions: 0640 leaves 040 and is refused, 0600
    // leaves 0.
    if ((st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        problem = "The table password file " + file +
                  " may be read by users other than its owner; its passwords are not used. "
                  "Make it this user's file, readable by its owner only (chmod 600).";
        return result;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        problem = "The table password file " + file + " cannot be read.";
        return result;
    }
    std::string line;
    while (std::getline(in, line)) {
        // The file is read in binary, so the CR of a CRLF ending would otherwise become part of
        // the password.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string_view name = TrimBlanks(std::string_view(line).substr(0, eq));
        // Only the first "=" splits the line and the value is not trimmed, so a password may
        // contain "=" and blanks.
        std::string value = line.substr(eq + 1);
        if (EqualsNoCase(name, "TablePassword1"))
            result.TablePassword1 = value;
        if (EqualsNoCase(name, "TablePassword2"))
            result.TablePassword2 = value;
    }
    return result;
}

}  // namespace dbr
