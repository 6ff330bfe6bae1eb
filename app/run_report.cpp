/*
 * Turns the counters and the report of a run into a one-line summary and a JSON text, and writes a
 * text to disk so that it replaces the old file in one step. Both texts draw on the same
 * RunCounters and RunReport and take the unvisited number from RunReport::NotVisited, so they
 * agree with each other. Writing is separate from building: WriteReportFile takes any finished
 * text and reports failure by its result and `error`.
 */
#include "app/run_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace dbr {

std::string SummaryLine(const RunCounters& c, const RunReport& report) {
    std::string line = "Files: " + std::to_string(c.FileCount) + " = " +
                       std::to_string(c.AddedCount) + " added + " + std::to_string(c.SkippedCount) +
                       " skipped + " + std::to_string(c.NotImageCount) + " not images + " +
                       std::to_string(c.LeftCount) + " failed";
    // filesInFolders stays -1 unless the run ended early, so a complete run gets no tail. With 10
    // files in the folders and a FileCount of 7 the tail is "; 3 of 10 not visited".
    if (report.filesInFolders >= 0) {
        line += "; " + std::to_string(report.NotVisited(c)) + " of " +
                std::to_string(report.filesInFolders) + " not visited";
    }
    return line;
}

std::string RunReportJson(const DbRecoverForm& form, int exitStatus) {
    const RunCounters& c = form.counters;
    const RunReport& r = form.report;
    // The program's texts are code page 1252; JSON is UTF-8.
    const auto text = [](const std::string& s) { return Cp1252ToUtf8(EscapeControls(s)); };
    nlohmann::ordered_json failed = nlohmann::ordered_json::array();
    for (const RunReport::FailedFile& f : r.failedFiles)
        failed.push_back({{"file", text(f.path)}, {"reason", text(f.reason)}});
    // The ordered type keeps the keys as listed here. The failure list may be shorter than
    // LeftCount: with 1200 left and 1000 listed, failedFilesNotListed is 200.
    nlohmann::ordered_json json = {
        {"start", r.startedAt},
        {"end", r.endedAt},
        {"runType", r.runType},
        {"part", form.picFolderPart.count > 1 && r.runType == "pic"
                     ? std::to_string(form.picFolderPart.index) + "/" +
                           std::to_string(form.picFolderPart.count)
                     : "1/1"},
        {"files", c.FileCount},
        {"added", c.AddedCount},
        {"skipped", c.SkippedCount},
        {"notImages", c.NotImageCount},
        {"failed", c.LeftCount},
        {"left", c.LeftCount},
        {"notVisited", r.NotVisited(c)},
        {"interrupted", r.interrupted},
        {"databaseError", text(r.databaseReason)},
        {"finished", r.finished},
        {"exitStatus", exitStatus},
        {"runLog", text(r.runLogFile)},
        {"failedFiles", failed},
        {"failedFilesNotListed", c.LeftCount > static_cast<int32_t>(r.failedFiles.size())
                                     ? c.LeftCount - static_cast<int32_t>(r.failedFiles.size())
                                     : 0},
    };
    return json.dump(2) + "\n";
}

bool WriteReportFile(const std::string& path, const std::string& text, std::string& error) {
    // mkstemp fills in the X's in place, so `temp` afterwards holds the real name. It lies in the
    // target's folder because rename cannot cross file systems.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = "Cannot create file \"" + path + "\". " + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0640);
    size_t done = 0;
    bool ok = true;
    // write may accept only part of the text, so each turn continues at `done`; a call interrupted
    // by a signal is repeated.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    const int writeErrno = errno;
    if (::close(fd) != 0)
        ok = false;
    // The rename comes only after a complete write and close, so a failure before it leaves the
    // old report as it was.
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    error = "Error writing file \"" + path + "\". " + std::strerror(ok ? errno : writeErrno);
    ::unlink(temp.c_str());
    return false;
}

}  // namespace dbr
