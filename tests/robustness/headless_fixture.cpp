/*
 * Runs the program under test as a real process against a throwaway installation and reads back
 * what it left behind. Building a TestInstallation lays out the folders, settings and registry
 * file below a temporary root, then starts the program once to create the tables; later runs find
 * all of this through the registry file. A ChildProcess forks, sends the output to files and is
 * collected by Wait, which turns the exit status and those files into a ProcessResult. Tests put
 * synthetic DICOM images into the picture folders, run the program, and then query the database
 * for registered names and broken relations.
 */
#include "tests/robustness/headless_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "dicom/writer.h"

namespace dbr::test {

// A file that cannot be opened gives an empty string, not an error, so a caller cannot tell it
// from an empty file.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {

// The Linux numbers of CAP_DAC_OVERRIDE, which bypasses the permission checks on files, and
// CAP_DAC_READ_SEARCH, which bypasses those for reading files and searching folders.
constexpr int kCapDacOverride = 1;
constexpr int kCapDacReadSearch = 2;

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, const fs::path& outputStem,
                           const ChildOptions& options)
    : out_(outputStem.string() + ".out"), err_(outputStem.string() + ".err") {
    // The pointers borrow the strings in args, which outlive the execv in the child. execv needs
    // the closing null pointer and searches no PATH, so args[0] must be a usable path.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // From here to execv only the child runs. It reports its own failures by exit code: 126
        // when a redirection file cannot be opened, 127 when the program cannot be started. _exit
        // keeps it from flushing buffers and running exit handlers inherited from the test
        // process.
        const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0)
            ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setpgid(0, 0);
        // putenv keeps the pointer instead of copying; the strings in options stay alive in the
        // child until execv has taken the environment over.
        for (const std::string& e : options.env)
            ::putenv(const_cast<char*>(e.c_str()));
        // The bounding set takes effect at execv, where it limits what root regains. An ordinary
        // user may not drop from it, but is held to the permissions anyway.
        if (options.obeyFilePermissions) {
            // Without these, root reads every file whatever its permissions say.
            ::prctl(PR_CAPBSET_DROP, kCapDacOverride, 0, 0, 0);
            ::prctl(PR_CAPBSET_DROP, kCapDacReadSearch, 0, 0, 0);
        }
        // Zero means no limit. The limit survives execv and also covers the redirected output
        // files.
        if (options.fileSizeLimit > 0) {
            // The program itself takes a write beyond the limit as a failed write (EFBIG).
            rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

// A child that was never waited for is killed and then reaped, so that no zombie stays behind.
// After Wait pid_ is -1 and nothing is left to do.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// The check matters: once Wait has set pid_ to -1, kill would address every process the user may
// signal.
void ChildProcess::Signal(int signal) const {
    if (pid_ > 0)
        ::kill(pid_, signal);
}

// The child writes straight into the file, so this works while it runs, but text still in the
// child's own buffers is missing.
std::string ChildProcess::OutputSoFar() const {
    return ReadText(out_);
}

// Polls every 20 ms until the child ends or the limit passes. Meant to be called once: with the
// child already reaped the loop is skipped and the initial status 0 reads as exit code 0.
ProcessResult ChildProcess::Wait(std::chrono::seconds limit) {
    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (pid_ > 0) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            break;
        }
        // Tested after waitpid, so a child that has just ended counts as finished even past the
        // deadline. A killed one normally reports SIGKILL as its signal along with hung.
        if (std::chrono::steady_clock::now() > deadline) {
            result.hung = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    // Read only after the child has been reaped, when it can write no more.
    result.out = ReadText(out_);
    result.err = ReadText(err_);
    return result;
}

std::vector<std::string> ProgramArgs(std::vector<std::string> args) {
    args.insert(args.begin(), DBR_DBRECOVER);
    return args;
}

TestInstallation::TestInstallation(Backend backend) : db(backend) {
    // mkdtemp replaces the XXXXXX in place, so the string must be writable, and root is taken from
    // it afterwards.
    std::string pattern = (fs::temp_directory_path() / "dbr-robust-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder");
    root = pattern;
    main = root / "main";
    prg = main / "PRG";
    pic = main / "PIC";
    smallPic = main / "SMALLPIC";
    medium = root / "medium";
    registry = root / "registry.ini";
    fs::create_directories(prg);
    fs::create_directories(pic);
    fs::create_directories(medium);
    fs::copy_file(fs::path(DBR_SOURCE_DIR) / "data" / "pool.dat", prg / "pool.dat");
    std::ofstream(prg / "Archiv.cfg") << medium.string() << "/\r\n";
    std::ofstream(prg / "recover.ini") << "[Settings]\r\ntype=1\r\n";
    std::ofstream(medium / "worm.dat") << "PELTO-CD-0001\r\n";
    // Both aliases lead to the same database, the one that Rows queries.
    std::ofstream(registry) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORLA\\PELTO\\1.0]\nMainDir="
                            << main.string()
                            << "\n[Table Engine\\Aliases]\ndicomdb=" << db.definition()
                            << "\nDicomQueue=" << db.definition() << "\n";
    // Must come last, since the program reads the registry file written above. Its output goes to
    // create.out and create.err below root.
    ProcessResult created =
        ChildProcess(ProgramArgs({"--create-tables", "--registry", registry.string()}),
                     root / "create")
            .Wait();
    if (created.exitCode != 0)
        throw std::runtime_error("creating the tables failed: " + created.err);
}

TestInstallation::~TestInstallation() {
    std::error_code ec;
    // Permissions that a test took away are given back, so that everything can go.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Changing permissions follows links, so a link could alter a file outside root.
        if (!it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root, ec);
}

// Creates the folder on demand: 'A' and '3' give PIC/A/3.
fs::path TestInstallation::PicFolder(char h1, char h2) const {
    fs::path folder = pic / std::string(1, h1) / std::string(1, h2);
    fs::create_directories(folder);
    return folder;
}

std::vector<std::string> TestInstallation::HeadlessArgs(const std::string& type) const {
    return ProgramArgs({"--headless", "--registry", registry.string(), "--type", type});
}

ProcessResult TestInstallation::Run(const std::string& type, const ChildOptions& options) {
    return StartRun(type, options)->Wait();
}

// The counter gives each run its own files, run1.out and run1.err for the first. The caller owns
// the process; letting go of the pointer kills a run still going.
std::unique_ptr<ChildProcess> TestInstallation::StartRun(const std::string& type,
                                                         const ChildOptions& options) {
    return std::make_unique<ChildProcess>(HeadlessArgs(type),
                                          root / ("run" + std::to_string(++runs_)), options);
}

// Opens a new connection for each call. NULL becomes the text "<null>", which keeps it apart from
// an empty string.
std::vector<std::vector<std::string>> TestInstallation::Rows(const std::string& sql) const {
    auto conn = db.Connect();
    std::vector<std::vector<std::string>> rows;
    for (const SqlRow& row : conn->Query(sql, {})) {
        std::vector<std::string> r;
        for (const auto& v : row)
            r.push_back(v.value_or("<null>"));
        rows.push_back(std::move(r));
    }
    return rows;
}

// Sorted to compare directly with the result of FillPictureFolders; duplicates stay in.
std::vector<std::string> TestInstallation::ImageNames() const {
    std::vector<std::string> names;
    for (const auto& row : Rows("SELECT \"bildname\" FROM \"DICBILD.DB\""))
        names.push_back(row[0]);
    std::sort(names.begin(), names.end());
    return names;
}

// Each query selects only offending rows, so an empty result means that no check found anything. A
// study 7 with no patient gives "study without patient: 7".
std::vector<std::string> TestInstallation::TableProblems() const {
    std::vector<std::string> problems;
    auto report = [&](const std::string& what, const std::string& sql) {
        for (const auto& row : Rows(sql)) {
            std::string line = what + ":";
            for (const std::string& v : row)
                line += " " + v;
            problems.push_back(line);
        }
    };
    if (backend() == Backend::SQLite) {
        for (const auto& row : Rows("PRAGMA integrity_check")) {
            if (row.at(0) != "ok")
                problems.push_back("integrity: " + row[0]);
        }
    }
    report("patient without name or id",
           "SELECT \"Patnr\" FROM \"DICPAT.DB\" WHERE \"Name\" IS NULL OR \"Id\" IS NULL");
    report("study without patient",
           "SELECT s.\"Vnr\" FROM \"DICSTUD.DB\" s WHERE s.\"Patnr\" IS NULL OR NOT EXISTS "
           "(SELECT 1 FROM \"DICPAT.DB\" p WHERE p.\"Patnr\" = s.\"Patnr\")");
    report("study without UID",
           "SELECT \"Vnr\" FROM \"DICSTUD.DB\" WHERE \"Frei1\" IS NULL OR \"Frei1\" = ''");
    report("image without study",
           "SELECT b.\"BildNr\" FROM \"DICBILD.DB\" b WHERE b.\"Vnr\" IS NULL OR NOT EXISTS "
           "(SELECT 1 FROM \"DICSTUD.DB\" s WHERE s.\"Vnr\" = b.\"Vnr\")");
    report("image partly filled",
           "SELECT \"BildNr\" FROM \"DICBILD.DB\" WHERE \"bildname\" IS NULL OR \"bildname\" = '' "
           "OR \"kleinbild\" IS NULL OR \"kleinbild\" = '' OR \"Patnr\" IS NULL");
    // Grouped by study and name together, so the same name under two studies is not reported.
    report("image registered twice",
           "SELECT \"Vnr\", \"bildname\", COUNT(*) FROM \"DICBILD.DB\" GROUP BY \"Vnr\", "
           "\"bildname\" HAVING COUNT(*) > 1");
    return problems;
}

// A missing log folder only sets ec and leads to nullopt; among equal times the entry visited last
// wins.
std::optional<std::string> TestInstallation::NewestRunLog() const {
    std::error_code ec;
    std::optional<fs::path> newest;
    fs::file_time_type newestTime{};
    for (const auto& e : fs::directory_iterator(prg / "RecoverLog", ec)) {
        if (!newest || e.last_write_time() >= newestTime) {
            newest = e.path();
            newestTime = e.last_write_time();
        }
    }
    if (!newest)
        return std::nullopt;
    return ReadText(*newest);
}

// Elements are written in ascending tag order, as DICOM demands; keep to it when adding one. The
// class and instance UIDs must match those in the file meta header.
std::vector<uint8_t> ImageBytes(const ImageSpec& s) {
    DicomWriter w;
    w.FileMetaHeader({.transferSyntax = kExplicitLittleEndian,
                      .mediaStorageSopClass = "1.2.840.10008.5.1.4.1.1.2",
                      .mediaStorageSopInstance = s.sopUid});
    w.SetEncoding(ByteOrder::Little, VrEncoding::Explicit);
    if (!s.characterSet.empty())
        w.Text(0x0008, 0x0005, "CS", s.characterSet);
    w.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2");
    w.Text(0x0008, 0x0018, "UI", s.sopUid);
    w.Text(0x0008, 0x0020, "DA", "20040305");
    w.Text(0x0008, 0x0060, "CS", "CT");
    w.Text(0x0010, 0x0010, "PN", s.patientName);
    w.Text(0x0010, 0x0020, "LO", s.patientId);
    w.Text(0x0010, 0x0030, "DA", "19630412");
    w.Text(0x0010, 0x0040, "CS", "F");
    w.Text(0x0020, 0x000D, "UI", s.studyUid);
    w.Text(0x0020, 0x000E, "UI", s.studyUid + ".1");
    w.Text(0x0020, 0x0010, "SH", "S1");
    w.Text(0x0020, 0x0011, "IS", "1");
    w.US(0x0028, 0x0002, {1});
    w.Text(0x0028, 0x0004, "CS", "MONOCHROME2");
    w.US(0x0028, 0x0010, {s.rows});
    w.US(0x0028, 0x0011, {s.columns});
    w.US(0x0028, 0x0100, {16});
    w.US(0x0028, 0x0101, {12});
    w.US(0x0028, 0x0102, {11});
    w.US(0x0028, 0x0103, {0});
    // Two bytes a pixel, low byte first. Only the low byte is set, so values run 0, 2, 4 to 254
    // and start again at pixel 128, well within the 12 stored bits.
    std::vector<uint8_t> pixels(size_t(s.rows) * s.columns * 2);
    for (size_t i = 0; i < pixels.size(); i += 2)
        pixels[i] = static_cast<uint8_t>(i);
    w.PixelData(pixels);
    return w.bytes();
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// The same n always gives the same image, and different numbers share no patient, study or
// instance.
ImageSpec NumberedImage(int n) {
    ImageSpec s;
    s.patientName = "PATIENT^NUMBER" + std::to_string(n);
    s.patientId = "P" + std::to_string(n);
    s.studyUid = "1.2.826.0.1.3680043.2.1143.9." + std::to_string(n);
    s.sopUid = s.studyUid + ".1.1";
    return s;
}

// Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// The two lowest hex digits of the number choose the folder, lowest first: image 18 is 0x12 and
// becomes PIC/2/1/i0000018.000. This spreads the files over up to 256 folders.
std::vector<std::string> FillPictureFolders(TestInstallation& inst, int count) {
    static const char kHex[] = "0123456789ABCDEF";
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "i%07d.000", i);
        WriteFile(inst.PicFolder(kHex[i % 16], kHex[(i / 16) % 16]) / name,
                  ImageBytes(NumberedImage(i)));
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Takes the last line that starts with the caption; the newline in the search rules out matches in
// mid-line. The 2 skips that newline and the space, so "\nImages 12" gives 12. A missing caption
// gives -1, but text without a number after it makes stoi throw.
int SummaryNumber(const std::string& out, const std::string& caption) {
    const size_t at = out.rfind("\n" + caption + " ");
    if (at == std::string::npos)
        return -1;
    return std::stoi(out.substr(at + caption.size() + 2));
}

}  // namespace dbr::test
