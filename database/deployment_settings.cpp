/*
 * Reads the deployment's database settings out of the registry file: the connection text behind an
 * alias, and the two table passwords. LoadTablePasswords asks the environment first and the
 * password file second, then adds a warning when the registry file itself exposes a password,
 * which HoldsPassword detects in the alias definitions. Troubles with these files come back as
 * text in `problem`, while the passwords returned may simply be empty. Relative paths from the
 * registry are resolved against its folder.
 */
#include "database/deployment_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "platform/text.h"

namespace dbr {

namespace {

std::string FromRegistryFolder(const RegistryFile& registry, const std::string& path) {
    std::filesystem::path p(path);
    if (p.is_absolute() || registry.path().empty())
        return path;
    return (registry.path().parent_path() / p).lexically_normal().string();
}

// The warning for a registry file that holds a password and that others may read, or "".
std::string ReadableRegistryPasswords(const RegistryFile& registry) {
    bool holds = false;
    for (const auto& [name, definition] : registry.StringValues(kAliasKey))
        holds = holds || HoldsPassword(definition);
    struct stat st {};
    // 044 is the read bit of group and others: mode 0640 gives 040 and warns, 0600 gives 0 and
    // does not.
    if (!holds || registry.path().empty() || ::stat(registry.path().c_str(), &st) != 0 ||
        (st.st_mode & 044) == 0) {
        return {};
    }
    return "The registry file " + registry.path().string() +
           " holds a database password and may be read by users other than its owner. "
           "Make it readable by its owner only (chmod 600), or keep the password in the "
           "password file.";
}

TablePasswords FromEnvironmentOrPasswordFile(const RegistryFile& registry, std::string& problem,
                                             const EnvironmentLookup& getenv);

}  // namespace

// Works on a lower-case copy, so keywords match in any case; the answer is only yes or no, never
// the password.
bool HoldsPassword(std::string_view definition) {
    std::string text(definition);
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t scheme = text.find("://");
    if (scheme == std::string::npos) {
        // Keyword form: "host=... password=...".
        for (std::size_t at = text.find("password"); at != std::string::npos;
             at = text.find("password", at + 1)) {
            std::size_t after = at + 8;
            while (after < text.size() && text[after] == ' ')
                ++after;
            // The word must start the text or follow a blank, so "sslpassword=" does not count,
            // while "password = x" does.
            if ((at == 0 || text[at - 1] == ' ') && after < text.size() && text[after] == '=')
                return true;
        }
        return false;
    }
    const std::size_t authority = scheme + 3;
    const std::size_t end = text.find_first_of("/?", authority);
    const std::size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
    if (at != std::string::npos && at >= authority &&
        text.substr(authority, at - authority).find(':') != std::string::npos) {
        return true;
    }
    const std::size_t query = text.find('?', authority);
    return query != std::string::npos && (text.find("?password=", query) != std::string::npos ||
                                          text.find("&password=", query) != std::string::npos);
}

std::optional<std::string> AliasDefinition(const RegistryFile& registry, std::string_view alias) {
    std::optional<std::string> value;
    try {
        value = registry.ReadString(kAliasKey, alias);
    } catch (const RegistryError&) {
        // A registry read error counts as an alias that is not configured.
        return std::nullopt;
    }
    if (!value)
        return std::nullopt;
    std::string def(TrimBlanks(*value));
    if (def.empty())
        return std::nullopt;
    // The prefix is accepted in any case but returned in lower case, so callers can compare it
    // exactly.
    if (def.size() >= 7 && EqualsNoCase(def.substr(0, 7), "sqlite:"))
        return "sqlite:" + FromRegistryFolder(registry, def.substr(7));
    return def;
}

TablePasswords LoadTablePasswords(const RegistryFile& registry, std::string& problem,
                                  const EnvironmentLookup& getenv) {
    problem.clear();
    TablePasswords result = FromEnvironmentOrPasswordFile(registry, problem, getenv);
    if (std::string warning = ReadableRegistryPasswords(registry); !warning.empty())
        problem = problem.empty() ? warning : problem + "\n" + warning;
    return result;
}

namespace {

TablePasswords FromEnvironmentOrPasswordFile(const RegistryFile& registry, std::string& problem,
                                             const EnvironmentLookup& getenv) {
    TablePasswords result;
    const char* env1 = getenv("PELTO_TABLE_PASSWORD1");
    const char* env2 = getenv("PELTO_TABLE_PASSWORD2");
    // One variable that is set, even to an empty text, rules out the password file; the other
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
    // Stricter than the registry check: any group or other permission bit refuses the file, as
    // does an owner other than the effective user.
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
        // Binary mode keeps the carriage return of CRLF lines, which would otherwise become part
        // of the password.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string_view name = TrimBlanks(std::string_view(line).substr(0, eq));
        // Only the name is trimmed. The value keeps its blanks and further equals signs:
        // "TablePassword1=a=b" yields "a=b". A repeated name overwrites the earlier value.
        std::string value = line.substr(eq + 1);
        if (EqualsNoCase(name, "TablePassword1"))
            result.TablePassword1 = value;
        if (EqualsNoCase(name, "TablePassword2"))
            result.TablePassword2 = value;
    }
    return result;
}

}  // namespace

}  // namespace dbr
