// The table passwords go to the database server and nowhere else: not into the run
// log, its file, a message, the process's command line or any file of the installation,
// whether the server takes them or refuses them.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "tests/database/pg_test_support.h"
#include "tests/robustness/headless_fixture.h"

namespace dbr::test {
namespace {

// The role is created with the first of these. None is part of another, so a hit in the search
// names exactly one password.
constexpr const char* kRightPassword = "Tbl-Pw-One-7f3a9c";
constexpr const char* kOtherPassword = "Tbl-Pw-Two-e41b20";
constexpr const char* kWrongPassword = "Tbl-Pw-Wrong-5d8e11";

// A file that can't be opened gives an empty string, and bytes such as NUL are kept.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct PasswordCase {
    const char* name;
    const char* password1;
    const char* password2;
    bool accepted;
};

// GoogleTest finds this by argument lookup and shows the case's name in its messages instead of
// the bytes of the struct.
void PrintTo(const PasswordCase& c, std::ostream* os) {
    *os << c.name;
}

class SecretsTest : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(SecretsTest, TablePasswordsAppearNowhere) {
    const PasswordCase& c = GetParam();
    TestInstallation inst(Backend::PostgreSQL);
    WriteFile(inst.PicFolder('0', '0') / "i0000001.000", ImageBytes(NumberedImage(1)));
    PgTestServer& server = PgTestServer::Shared();
    // Roles belong to the whole PostgreSQL server, not to one database, so every case run by this
    // process takes a new number: pelto_secret_1, then pelto_secret_2.
    static int roles = 0;
    const std::string role = "pelto_secret_" + std::to_string(++roles);
    server.CreatePasswordRole(role, kRightPassword, inst.db.name());
    server.Execute(inst.db.name(), "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " + role);
    const std::string uri = server.Uri(inst.db.name(), role);
    // Both aliases are pointed at the new role. The call that builds the address is given no
    // password; the child gets the two passwords through its environment, set below.
    std::ofstream(inst.registry) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORLA\\PELTO\\1.0]\nMainDir="
                                 << inst.main.string()
                                 << "\n[Table Engine\\Aliases]\ndicomdb=" << uri
                                 << "\nDicomQueue=" << uri << "\n";

    ChildOptions options;
    options.env = {std::string("PELTO_TABLE_PASSWORD1=") + c.password1,
                   std::string("PELTO_TABLE_PASSWORD2=") + c.password2};
    auto child = inst.StartRun("pic", options);
    // The command line as others see it, read while the run goes on.
    std::string commandLines;
    for (;;) {
        // Read before the exit check, because a process that has ended but isn't yet collected
        // shows an empty command line.
        commandLines += ReadAll("/proc/" + std::to_string(child->pid()) + "/cmdline");
        siginfo_t info{};
        // WNOHANG returns at once, with success and a process id of 0 while the child still runs,
        // hence the second condition. WNOWAIT leaves the ended child to be collected, so Wait()
        // below can still get its exit status.
        if (::waitid(P_PID, id_t(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child->pid()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const ProcessResult run = child->Wait();
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.signal, 0) << run.err;
    // Shows that the samples caught the program's real arguments. With nothing sampled, the search
    // for passwords in them would pass without testing anything.
    EXPECT_NE(commandLines.find("--headless"), std::string::npos);
    // A refused case sets no exit code here; it must only end without a signal and pass the search
    // below.
    if (c.accepted) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(inst.NewestRunLog().has_value());
        EXPECT_EQ(inst.ImageNames(), std::vector<std::string>{"i0000001.000"});
    }

    std::vector<std::pair<std::string, std::string>> places = {
        {"standard output (run log)", run.out},
        {"standard error (messages)", run.err},
        {"command line", commandLines}};
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(inst.root, ec)) {
        if (e.is_regular_file() && e.path().filename() != "pool.dat")
            places.emplace_back(e.path().string(), ReadAll(e.path()));
    }
    for (const auto& [where, text] : places) {
        // All three are looked for in every case, including one that the program was not given.
        for (const char* secret : {kRightPassword, kOtherPassword, kWrongPassword})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " appears in " << where;
    }
}

// The second case needs the program to go on to password 2 after password 1 fails. In the last
// case both are wrong, since the role knows only kRightPassword.
const PasswordCase kCases[] = {
    {"FirstPasswordTaken", kRightPassword, kOtherPassword, true},
    {"SecondPasswordTaken", kWrongPassword, kRightPassword, true},
    {"BothRefused", kWrongPassword, kOtherPassword, false},
};

INSTANTIATE_TEST_SUITE_P(Passwords, SecretsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PasswordCase>& info) {
                             // GoogleTest builds the test's name from this, so case names must be
                             // unique and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dbr::test
