// make_sample: writes a complete sample installation of the archive into a folder.
//
//   DEST/registry.ini            the registry file (installation key, short date format,
//                                table engine aliases)
//   DEST/main/PRG/               pool.dat, Archiv.cfg (the medium folder), recover.ini
//   DEST/main/PIC/<h1>/<h2>/     the 256 picture folders with the image files i<7 digits>.000
//   DEST/main/DB/, SMALLPIC/     empty, for the archive tables and the icon files
//   DEST/medium/                 worm.dat (the medium label) and image files i<7 digits>.000
//   DEST/manifest.tsv            one line per image file: what the file is meant to hold
//
// The images are written by the project's DICOM writer: patients with studies, series and
// images of several kinds (CT and MR with 16-bit samples, MONOCHROME1, RGB, palette colour,
// JPEG baseline, explicit and implicit VR, big endian, a bare element stream, a file that
// starts with "DICM") and, besides, files named like images that are none (a text file, an
// empty file, truncated files, a directory object). With --ct-only every image is an
// explicit little-endian CT and there are no such extra files: the form the benchmarks use.
// With --template FILE every image is such a CT with the header of FILE, a real image's
// (private groups, sequences and all), in which the patient, study, series and instance
// identifiers, dates and image size are replaced: real-shaped headers for the benchmarks.
// The output depends only on the options: the same options give the same bytes.
//
// The archive tables are not made here: `dbrecover --create-tables --registry
// DEST/registry.ini` creates them (tools/make_sample_installation.sh does both).

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dicom/writer.h"
#include "tools/header_template.h"
#include "tools/sample_images.h"

namespace dbr {
namespace {

namespace fs = std::filesystem;
using sample::HeaderTemplate;
using sample::HotIron;
using sample::InfoOf;
using sample::Kind;
using sample::KindInfo;
using sample::kKindCount;
using sample::kSlicesPerBank;
using sample::Mix;
using sample::PixelBanks;

// Writes a sample installation whose content follows from the options and the seed. main parses
// the options, checks that the file numbers fit, loads the template if one is named and hands over
// to SampleWriter::Run. Run makes the folders and settings first, then the patients, then the
// studies of the picture tree and of the medium; each image goes from BuildImage through NextPath
// and WriteFile to a manifest line. One random stream and one file counter serve both places, so
// an added draw or file changes what comes after it. The manifest is collected in memory and
// written last.
struct Options {
    std::string dest;
    int patients = 4;
    int studiesPerPatient = 2;
    int imagesPerStudy = 3;
    int seriesPerStudy = 3;
    int rows = 128;
    int cols = 128;
    int mediumImages = 12;
    int mediumImagesPerStudy = 0;  // 0: as imagesPerStudy
    int mediumRows = 0;            // 0: as rows
    int mediumCols = 0;            // 0: as cols
    bool ctOnly = false;
    std::string templatePath;  // empty: the writer's own header
    uint64_t seed = 1;
    // The default path is a macro set by the build; --pool replaces it.
    std::string pool = DBR_POOL_DAT;
    // Empty means a SQLite file below main/DB; otherwise this text becomes the target of both
    // aliases unchanged.
    std::string postgres;
    std::string mediumLabel = "PELTO-CD-0001";
};

// Declared apart from its definition because GCC takes the format attribute only on a declaration.
// With it the compiler checks the arguments of each call as it does for printf.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // Holds 511 characters and the terminator; vsnprintf cuts what is longer. Use it for short
    // fields and append text of unknown length outside.
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// splitmix64: small, fast and the same on every platform.
class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}
    // The state moves by an odd constant and wraps modulo 2^64, so it passes through every 64-bit
    // value before one returns. Callers get the mixed value, not the state.
    uint64_t Next() { return Mix(state_ += 0x9E3779B97F4A7C15ull); }
    // Gives 0 to n - 1; n must be above 0, since the remainder by zero is undefined.
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
    template <typename T, std::size_t N>
    const T& Pick(const T (&list)[N]) {
        // N comes from the array's type, so the index stays inside the list when names are added
        // or removed.
        return list[Below(static_cast<int>(N))];
    }

  private:
    uint64_t state_;
};

// ---------------------------------------------------------------------------------------
// Patients, studies, series

struct Patient {
    std::string name;  // ISO 8859-1 bytes
    std::string id;
    std::string birthDate;
    std::string sex;
    bool latin1 = false;
};

struct Study {
    // Points into SampleWriter's patients_, which is filled once before the first study is made.
    // Adding patients later could move them and leave this pointer dangling.
    const Patient* patient;
    std::string uid;
    std::string id;
    std::string date;
    std::string time;
    std::string accession;
    std::string physician;
};

struct Series {
    // Points to a Study owned by studies_; the Series itself is a short-lived local.
    const Study* study;
    Kind kind;
    std::string uid;
    int number;
    // The number of images in this series, which BuildImage uses to spread its instances over the
    // pixel bank.
    int images;
};

const char* const kFemale[] = {"ERIKA", "ANNA",   "MARIA", "AINO",
                               "LEENA", "SABINE", "KATJA", "HELENA"};
// Names are kept as ISO 8859-1 bytes, so DC is one byte for the U with two dots. A hex escape
// takes in all hex digits that follow it; ending the literal there fixes where the byte ends.
const char* const kMale[] = {"MAX",
                             "THOMAS",
                             "JUHANI",
                             "MIKKO",
                             "KLAUS",
                             "STEFAN",
                             ("J\xDC"
                              "RGEN"),
                             "PEKKA"};
const char* const kMiddle[] = {"MARIA", "JOHANNES", "ILMARI", "LOUISE"};
const char* const kSurnames[] = {"MUSTER",
                                 "MEIER",
                                 "SCHMIDT",
                                 "WEBER",
                                 "BECKER",
                                 "HOFFMANN",
                                 "KORHONEN",
                                 "VIRTANEN",
                                 "NIEMINEN",
                                 "LAINE",
                                 ("M\xDC"
                                  "LLER"),
                                 ("K\xC4"
                                  "HK\xD6"
                                  "NEN"),
                                 "SCHULZE-BERGER",
                                 "VAN DER BERG",
                                 "HEIKKINEN",
                                 "FISCHER"};
const char* const kPhysicians[] = {"WEBER^THOMAS^^DR.", "LAINE^AINO^^DR. MED.", "SCHULZ^PETRA",
                                   ("M\xC4"
                                    "KEL\xC4^JUSSI^^DR."),
                                   "HAUSARZT^PRAXIS"};
const char* const kInstitution = "KREISKLINIKUM NORDSTADT";

// Masking the top bit works whether char is signed or not, where a comparison such as c > 127
// would fail for signed char.
bool HasHighBytes(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
}

// Both years are included: 1932 to 2005 draws from 74 values, 0 to 73. Days stop at 28, so every
// month gives a valid date without a calendar.
std::string RandomDate(Random& random, int fromYear, int toYear) {
    return Format("%04d%02d%02d", fromYear + random.Below(toYear - fromYear + 1),
                  1 + random.Below(12), 1 + random.Below(28));
}

std::vector<Patient> MakePatients(int count, Random& random) {
    std::vector<Patient> patients;
    const int64_t offset = random.Below(89999999);
    for (int i = 0; i < count; ++i) {
        Patient p;
        // The first two patients have fixed names, so they can be looked up whatever the seed is.
        // Their IDs and birth dates still come from the random stream.
        if (i == 0) {
            p.name = "MUSTER^ERIKA";
            p.sex = "F";
        } else if (i == 1) {
            p.name = "MUSTERMANN^MAX";
            p.sex = "M";
        } else {
            bool female = random.Below(2) == 0;
            p.sex = female ? "F" : "M";
            p.name = std::string(random.Pick(kSurnames)) + "^" +
                     (female ? random.Pick(kFemale) : random.Pick(kMale));
            int form = random.Below(10);
            if (form < 2) {
                p.name += std::string("^") + random.Pick(kMiddle);
            } else if (form == 2) {
                // Person names are family^given^middle^prefix, so the two carets leave the middle
                // name empty and put the title in its own component.
                p.name += "^^DR.";
            }
        }
        p.latin1 = HasHighBytes(p.name);
        // i -> i * 7919 + offset is one to one modulo 89999999: distinct, irregular IDs.
        p.id = Format("%08d", 10000000 + static_cast<int>((i * int64_t{7919} + offset) % 89999999));
        p.birthDate = RandomDate(random, 1932, 2005);
        patients.push_back(std::move(p));
    }
    return patients;
}

// ---------------------------------------------------------------------------------------
// Files

// Writes the file in one call; false when it could not be written whole.
bool WriteFile(const std::string& path, std::span<const uint8_t> head,
               std::span<const uint8_t> tail = {}) {
    // O_TRUNC lets a second run into the same folder replace a longer file without leaving its old
    // end behind.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // With nothing to write the loop is skipped and the file is left empty, which WriteExtras uses
    // for its empty image file.
    const std::size_t total = head.size() + tail.size();
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < total) {  // more than one round only after a short write
        // Splits the progress between the two parts. With a head of 100 bytes, a tail of 50 and
        // 120 done, inHead is 100 and inTail 20, so the next call gets 0 bytes of head and 30 of
        // tail.
        const std::size_t inHead = std::min(done, head.size());
        const std::size_t inTail = done - inHead;
        // iovec has no const pointer, hence the casts; writev only reads from these buffers.
        iovec parts[2] = {{const_cast<uint8_t*>(head.data()) + inHead, head.size() - inHead},
                          {const_cast<uint8_t*>(tail.data()) + inTail, tail.size() - inTail}};
        const ssize_t n = ::writev(fd, parts, 2);
        // Zero counts as failure like -1, otherwise a call that writes nothing would repeat
        // without end.
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    // close stands first so that the descriptor is released after a failed write too. An error
    // that shows up only on closing also makes the result false.
    return ::close(fd) == 0 && ok;
}

// Passes the bytes on as they are: no line end is added and no character set converted, so callers
// give CR LF themselves where a file needs it.
bool WriteText(const fs::path& path, std::string_view text) {
    return WriteFile(path.string(), {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// One place that holds image files: the picture-folder tree or the medium folder.
struct Place {
    const char* name;  // "pic" or "medium", in the manifest
    fs::path folder;
    // Also chooses the counter in counts_ and the branch of the study UIDs, 1 for the tree and 2
    // for the medium.
    bool tree;  // files spread over <h1>/<h2>/ below the folder
    int rows;
    int cols;
};

// Holds the state of one run and is meant for one call of Run. The options and the template are
// not copied, so both must outlive the writer.
class SampleWriter {
  public:
    SampleWriter(const Options& options, const fs::path& dest, const HeaderTemplate* header)
        : options_(options), dest_(dest), random_(options.seed), template_(header) {
        // The number after 2.25 lies between 10^17 and 10^18, so it has 18 digits and no leading
        // zero, which a UID component may not have. The short root leaves room for the study,
        // series and instance parts within the 64 characters of a UID.
        uidRoot_ = Format("2.25.%llu",
                          static_cast<unsigned long long>(
                              100000000000000000ull + Mix(options.seed) % 899999999999999999ull));
        // Sixteen columns, so 15 tabs in a line. A new column must also go into the manifest text
        // of BuildImage and the tab count in ManifestLine.
        manifest_ =
            "place\tpath\tkind\tpatient_id\tpatient_name\tstudy_uid\tseries_uid\tsop_uid\t"
            "instance\tmodality\trows\tcols\tbits_allocated\tsamples\tphotometric\t"
            "transfer_syntax\n";
    }

    bool Run();
    // Counts the files that are no images as well, since NextPath counts each name it gives out.
    int pictureFiles() const { return counts_[0]; }
    int mediumFiles() const { return counts_[1]; }

  private:
    bool WriteSettings();
    bool WriteStudy(const Place& place, const Patient& patient, int images, int& seriesCounter);
    // The bytes of one image file: the head (everything up to the pixel data value, or
    // the whole file) and the pixel data value, with the file's manifest columns.
    struct ImageBytes {
        std::vector<uint8_t> head;
        // A view and not a copy: the vector behind it must live until the file is written. It
        // stays empty when the pixel data is already part of the head, as with JPEG.
        std::span<const uint8_t> pixels;
        std::string manifest;
    };
    ImageBytes BuildImage(const Place& place, const Series& series, int instance);
    bool WriteImage(const Place& place, const Series& series, int instance);
    bool WriteExtras(const Place& place);
    std::string NextPath(const Place& place);
    void ManifestLine(const Place& place, const std::string& path, const std::string& kind,
                      const std::string& rest);
    const Study& NewStudy(const Patient& patient, int placeIndex);

    const Options& options_;
    fs::path dest_;
    Random random_;
    const HeaderTemplate* template_;  // null: headers of the writer's own
    std::string uidRoot_;
    std::vector<Patient> patients_;
    // Each study has its own allocation, so references from NewStudy and the pointers in Series
    // stay valid while the vector grows.
    std::vector<std::unique_ptr<Study>> studies_;
    PixelBanks banks_;
    std::string manifest_;
    // Runs on from the picture tree to the medium, so no number occurs in both places.
    int nextNumber_ = 1;
    int counts_[2] = {0, 0};
};

// Needs the folders that Run makes beforehand. The database file is only named here, not created.
bool SampleWriter::WriteSettings() {
    const fs::path main = dest_ / "main";
    const std::string db = options_.postgres.empty()
                               ? "sqlite:" + (main / "DB" / "archive.sqlite").string()
                               : options_.postgres;
    std::string registry = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORLA\\PELTO\\1.0]\n";
    registry += "MainDir=" + main.string() + "\n\n";
    registry += "[HKEY_CURRENT_USER\\Control Panel\\International]\n";
    registry += "sShortDate=dd.MM.yyyy\nsDate=.\n\n";
    registry += "[Table Engine\\Aliases]\n";
    // Both aliases lead to the same database, so all tables end up together.
    registry += "dicomdb=" + db + "\nDicomQueue=" + db + "\n";

    std::error_code error;
    // Without overwrite_existing a second run into the same folder would fail here, because
    // pool.dat is already there.
    fs::copy_file(options_.pool, main / "PRG" / "pool.dat", fs::copy_options::overwrite_existing,
                  error);
    if (error) {
        std::fprintf(stderr, "make_sample: cannot copy %s: %s\n", options_.pool.c_str(),
                     error.message().c_str());
        return false;
    }
    // The chain stops at the first file that fails. Archiv.cfg, recover.ini and worm.dat get CR LF
    // line ends, while the registry file has plain LF.
    return WriteText(dest_ / "registry.ini", registry) &&
           WriteText(main / "PRG" / "Archiv.cfg",
                     (dest_ / "medium").string() + "/; archive medium drive\r\n") &&
           WriteText(main / "PRG" / "recover.ini", "[Settings]\r\ntype=1\r\n") &&
           WriteText(dest_ / "medium" / "worm.dat", options_.mediumLabel + "\r\n");
}

// Uses up a number and counts the file before it is written. A failed write ends the run, so the
// totals that main prints still match the files.
std::string SampleWriter::NextPath(const Place& place) {
    const int number = nextNumber_++;
    const std::string name = Format("i%07d.000", number);
    fs::path path = place.folder;
    if (place.tree) {
        // The low eight bits of the number choose the folder: file 300 gives 300 % 256 = 44, so
        // 2/C, and file 1 goes to 0/1. Consecutive files thus land in different folders.
        const int folder = number % 256;
        path /= Format("%X/%X", folder / 16, folder % 16);
    }
    ++counts_[place.tree ? 0 : 1];
    return (path / name).string();
}

void SampleWriter::ManifestLine(const Place& place, const std::string& path,
                                const std::string& kind, const std::string& rest) {
    manifest_ += place.name;
    manifest_ += '\t';
    // Relative to DEST and worked out from the text alone, so the manifest does not change with
    // the place of the installation.
    manifest_ += fs::path(path).lexically_relative(dest_).string();
    manifest_ += '\t';
    manifest_ += kind;
    // Place, path and kind have brought two tabs by now; 13 more keep an entry without image
    // details at the full 16 columns. Text in rest must therefore begin with a tab.
    manifest_ += rest.empty() ? std::string(13, '\t') : rest;
    manifest_ += '\n';
}

// Numbers studies over both places through the size of studies_, so a study's UID, ID and
// accession number do not repeat within a run.
const Study& SampleWriter::NewStudy(const Patient& patient, int placeIndex) {
    auto study = std::make_unique<Study>();
    const int number = static_cast<int>(studies_.size()) + 1;
    study->patient = &patient;
    study->uid = Format("%s.%d.%d", uidRoot_.c_str(), placeIndex, number);
    study->id = Format("%d", number);
    study->date = RandomDate(random_, 2008, 2024);
    // Dates are YYYYMMDD with a fixed width, so comparing them as text compares them in time.
    if (study->date < patient.birthDate) {
        study->date = patient.birthDate;
    }
    // The hours run from 07 to 18.
    study->time =
        Format("%02d%02d%02d", 7 + random_.Below(12), random_.Below(60), random_.Below(60));
    // "A", the two-digit year and the study number: study 7 of 2015 becomes A1500007.
    study->accession = Format("A%s%05d", study->date.substr(2, 2).c_str(), number);
    study->physician = random_.Pick(kPhysicians);
    studies_.push_back(std::move(study));
    return *studies_.back();
}

// Splits the images of one study into series and writes them. seriesCounter belongs to the caller
// and carries the choice of kinds from one study to the next.
bool SampleWriter::WriteStudy(const Place& place, const Patient& patient, int images,
                              int& seriesCounter) {
    // No more series than images, so that no series is left empty; a study of 2 images with 3
    // series asked for gets 2.
    const int seriesCount = std::max(1, std::min(options_.seriesPerStudy, images));
    // Kinds take turns across studies: with three series each, the first study has kinds 0 to 2
    // and the second goes on at 3, wrapping at kKindCount.
    auto kindOf = [&](int s) {
        return options_.ctOnly ? Kind::CtExplicitLittle
                               : static_cast<Kind>((seriesCounter + s) % kKindCount);
    };
    const Study& study = NewStudy(patient, place.tree ? 1 : 2);
    for (int s = 0; s < seriesCount; ++s) {
        Series series{&study, kindOf(s), "", s + 1, 0};
        series.uid = Format("%s.%d", study.uid.c_str(), series.number);
        // The difference of two rounded shares, so the parts always add up to images: 7 images in
        // 3 series give 2, 2 and 3.
        series.images = (images * (s + 1)) / seriesCount - (images * s) / seriesCount;
        for (int i = 1; i <= series.images; ++i) {
            if (!WriteImage(place, series, i)) {
                return false;
            }
        }
    }
    // Moved on only after the loop, because kindOf adds s itself.
    seriesCounter += seriesCount;
    return true;
}

// Has two ways to a header: with a template it replaces values in the loaded one, otherwise it
// writes each element itself. The second way must keep the tags ascending, as DICOM requires, so a
// new element belongs at its place in the order and not at the end.
SampleWriter::ImageBytes SampleWriter::BuildImage(const Place& place, const Series& series,
                                                  int instance) {
    const KindInfo& info = InfoOf(series.kind);
    const Study& study = *series.study;
    const Patient& patient = *study.patient;
    const std::string sopUid = Format("%s.%d", series.uid.c_str(), instance);
    const int rows = place.rows;
    const int cols = place.cols;
    // Spreads the instances evenly over the bank: of four images, each starts a quarter of
    // kSlicesPerBank after the one before. The series number shifts the start, so that series of
    // one kind in a study do not begin with the same picture.
    const int slice =
        ((instance - 1) * kSlicesPerBank) / std::max(1, series.images) + series.number;
    const std::vector<uint8_t>& pixels = banks_.Slice(series.kind, rows, cols, slice);
    // Both letters are needed here, since other modalities such as CR begin with C too. For MR
    // only the first letter is tested, so a new kind with MG would be treated as MR.
    const bool crossSection = info.modality[0] == 'C' && info.modality[1] == 'T';
    const bool mr = info.modality[0] == 'M';
    const double thickness = mr ? 6.0 : 5.0;
    // Slices lie one thickness apart, starting at -100: the third CT image is at -90, the third MR
    // image at -88.
    const double location = -100.0 + (instance - 1) * thickness;
    const double fieldOfView = mr ? 230.0 : crossSection ? 350.0 : 430.0;
    // Row spacing first, then column spacing, so that the field of view stays the same at any
    // image size: 350 / 128 gives 2.73438. Six digits keep each number within the 16 characters of
    // a DS value.
    const std::string spacing = Format("%.6g\\%.6g", fieldOfView / rows, fieldOfView / cols);
    // Begins with a tab because it continues the line after the kind, and brings the 13 tabs that
    // ManifestLine expects. Shared by both ways of building the header.
    auto manifest = [&] {
        return Format("\t%s\t%s\t%s\t%s\t%s\t%d\t%s\t%d\t%d\t%d\t%d\t%s\t", patient.id.c_str(),
                      patient.name.c_str(), study.uid.c_str(), series.uid.c_str(), sopUid.c_str(),
                      instance, info.modality, rows, cols, info.bitsAllocated, info.samples,
                      info.photometric) +
               std::string(info.transferSyntax);
    };

    if (template_ != nullptr) {
        using T = HeaderTemplate;
        // The instance UID appears twice because the meta header's (0002,0003) must equal the data
        // set's (0008,0018).
        const T::Value values[] = {
            T::Text(0x0002, 0x0003, sopUid),
            T::Text(0x0008, 0x0018, sopUid),
            T::Text(0x0008, 0x0020, study.date),
            T::Text(0x0008, 0x0021, study.date),
            T::Text(0x0008, 0x0022, study.date),
            T::Text(0x0008, 0x0023, study.date),
            T::Text(0x0008, 0x0030, study.time),
            T::Text(0x0008, 0x0033, Format("%s.%03d", study.time.c_str(), instance % 1000)),
            T::Text(0x0008, 0x0050, study.accession),
            T::Text(0x0008, 0x0090, study.physician),
            T::Text(0x0010, 0x0010, patient.name),
            T::Text(0x0010, 0x0020, patient.id),
            T::Text(0x0010, 0x0030, patient.birthDate),
            T::Text(0x0010, 0x0040, patient.sex),
            T::Text(0x0020, 0x000D, study.uid),
            T::Text(0x0020, 0x000E, series.uid),
            T::Text(0x0020, 0x0010, study.id),
            T::Text(0x0020, 0x0011, Format("%d", series.number)),
            T::Text(0x0020, 0x0013, Format("%d", instance)),
            T::Text(0x0020, 0x0032,
                    Format("%.6g\\%.6g\\%.6g", -fieldOfView / 2, -fieldOfView / 2, location)),
            T::Text(0x0020, 0x0052, series.uid + ".0"),  // the frame of reference
            T::Text(0x0020, 0x1041, Format("%.6g", location)),
            T::U16(0x0028, 0x0010, static_cast<uint16_t>(rows)),
            T::U16(0x0028, 0x0011, static_cast<uint16_t>(cols)),
            T::Text(0x0028, 0x0030, spacing),
            T::U16(0x0028, 0x0101, info.bitsStored),
            T::U16(0x0028, 0x0102, static_cast<uint16_t>(info.bitsStored - 1)),
            T::U16(0x0028, 0x0103, info.pixelRepresentation),
        };
        return {template_->Build(values, static_cast<uint32_t>(pixels.size())), pixels, manifest()};
    }

    DicomWriter w(info.order, info.encoding);
    if (info.metaHeader) {
        w.FileMetaHeader({.transferSyntax = info.transferSyntax,
                          .mediaStorageSopClass = info.sopClass,
                          .mediaStorageSopInstance = sopUid,
                          .implementationClass = "1.2.826.0.1.3680043.9.7433.1.1",
                          .implementationVersion = "PELTO_SAMPLE",
                          .preamble = info.preamble});
        // The meta header is explicit little endian by the standard, whatever follows it, so the
        // data set's own encoding is set again before its first element.
        w.SetEncoding(info.order, info.encoding);
    }
    if (patient.latin1) {
        w.Text(0x0008, 0x0005, "CS", "ISO_IR 100");
    }
    w.Text(0x0008, 0x0008, "CS",
           crossSection || mr ? "ORIGINAL\\PRIMARY\\AXIAL" : "ORIGINAL\\PRIMARY");
    w.Text(0x0008, 0x0016, "UI", info.sopClass);
    w.Text(0x0008, 0x0018, "UI", sopUid);
    w.Text(0x0008, 0x0020, "DA", study.date);
    w.Text(0x0008, 0x0021, "DA", study.date);
    w.Text(0x0008, 0x0022, "DA", study.date);
    w.Text(0x0008, 0x0023, "DA", study.date);
    w.Text(0x0008, 0x0030, "TM", study.time);
    // The instance becomes the fraction of the second, so images of a series have rising times:
    // instance 12 at 093005 gives 093005.012. The remainder keeps three digits and starts over at
    // instance 1000.
    w.Text(0x0008, 0x0033, "TM", Format("%s.%03d", study.time.c_str(), instance % 1000));
    w.Text(0x0008, 0x0050, "SH", study.accession);
    w.Text(0x0008, 0x0060, "CS", info.modality);
    w.Text(0x0008, 0x0070, "LO", "NORLA MEDICAL");
    w.Text(0x0008, 0x0080, "LO", kInstitution);
    w.Text(0x0008, 0x0090, "PN", study.physician);
    w.Text(0x0008, 0x1010, "SH", info.station);
    w.Text(0x0008, 0x1030, "LO", info.studyDescription);
    w.Text(0x0008, 0x103E, "LO", info.seriesDescription);
    w.Text(0x0010, 0x0010, "PN", patient.name);
    w.Text(0x0010, 0x0020, "LO", patient.id);
    w.Text(0x0010, 0x0030, "DA", patient.birthDate);
    w.Text(0x0010, 0x0040, "CS", patient.sex);
    if (crossSection || mr) {
        w.Text(0x0018, 0x0050, "DS", Format("%.1f", thickness));
    }
    if (crossSection) {
        w.Text(0x0018, 0x0060, "DS", "120");
    }
    if (mr) {
        w.Text(0x0018, 0x0080, "DS", "550");
        w.Text(0x0018, 0x0081, "DS", "12");
        w.Text(0x0018, 0x0087, "DS", "1.5");
    }
    w.Text(0x0020, 0x000D, "UI", study.uid);
    w.Text(0x0020, 0x000E, "UI", series.uid);
    w.Text(0x0020, 0x0010, "SH", study.id);
    w.Text(0x0020, 0x0011, "IS", Format("%d", series.number));
    w.Text(0x0020, 0x0012, "IS", "1");
    w.Text(0x0020, 0x0013, "IS", Format("%d", instance));
    if (crossSection || mr) {
        // The corner lies half a field of view from the centre, so the first CT image starts at
        // -175\-175\-100. The location must agree with the slice location written below.
        w.Text(0x0020, 0x0032, "DS",
               Format("%.6g\\%.6g\\%.6g", -fieldOfView / 2, -fieldOfView / 2, location));
        w.Text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
        w.Text(0x0020, 0x1041, "DS", Format("%.6g", location));
    }
    w.US(0x0028, 0x0002, {info.samples});
    w.Text(0x0028, 0x0004, "CS", info.photometric);
    // Planar configuration belongs only to images with several samples; 0 says that the three
    // colours of a pixel lie side by side.
    if (info.samples == 3) {
        w.US(0x0028, 0x0006, {0});
    }
    w.US(0x0028, 0x0010, {static_cast<uint16_t>(rows)});
    w.US(0x0028, 0x0011, {static_cast<uint16_t>(cols)});
    w.Text(0x0028, 0x0030, "DS", spacing);
    w.US(0x0028, 0x0100, {info.bitsAllocated});
    w.US(0x0028, 0x0101, {info.bitsStored});
    // Bits are counted from 0, so the highest of 12 stored bits is 11.
    w.US(0x0028, 0x0102, {static_cast<uint16_t>(info.bitsStored - 1)});
    w.US(0x0028, 0x0103, {info.pixelRepresentation});
    if (info.window != nullptr) {
        // The table keeps centre and width as one text with a backslash between them. Without the
        // backslash cut + 1 would wrap to 0 and both elements would get the whole text, so each
        // window needs both numbers.
        std::string_view window = info.window;
        std::size_t cut = window.find('\\');
        w.Text(0x0028, 0x1050, "DS", window.substr(0, cut));
        w.Text(0x0028, 0x1051, "DS", window.substr(cut + 1));
    }
    if (crossSection) {
        // Signed samples are already the CT values. Unsigned ones are raised by 1024, so a stored
        // 1024 means 0.
        w.Text(0x0028, 0x1052, "DS", info.pixelRepresentation == 1 ? "0" : "-1024");
        w.Text(0x0028, 0x1053, "DS", "1");
    }
    if (series.kind == Kind::NmPalette) {
        // Static, so the three tables are calculated once, at the first palette image, and reused.
        static const std::vector<uint16_t> luts[3] = {HotIron(0), HotIron(1), HotIron(2)};
        for (uint16_t e = 0x1101; e <= 0x1103; ++e) {
            // The descriptor says 256 entries, first mapped pixel value 0, 16 bits per entry; it
            // must agree with the tables written next.
            w.US(0x0028, e, {256, 0, 16});
        }
        for (int c = 0; c < 3; ++c) {
            w.Words(0x0028, static_cast<uint16_t>(0x1201 + c), "OW", luts[c]);
        }
    }

    ImageBytes image;
    // JPEG data has to be wrapped in items, so it goes into the head. For native pixels only the
    // element header with the length is written; the pixels themselves are handed to WriteFile
    // without a copy, directly behind the head.
    if (series.kind == Kind::XaJpeg) {
        w.EncapsulatedPixelData({pixels});
    } else {
        w.Header(0x7FE0, 0x0010, info.bitsAllocated == 8 ? "OB" : "OW",
                 static_cast<uint32_t>(pixels.size()));
        image.pixels = pixels;
    }
    image.head = w.bytes();
    image.manifest = manifest();
    return image;
}

// The manifest line follows the successful write, so a file that failed is not listed.
bool SampleWriter::WriteImage(const Place& place, const Series& series, int instance) {
    const ImageBytes image = BuildImage(place, series, instance);
    const std::string path = NextPath(place);
    if (!WriteFile(path, image.head, image.pixels)) {
        std::fprintf(stderr, "make_sample: cannot write %s\n", path.c_str());
        return false;
    }
    ManifestLine(place, path, InfoOf(series.kind).name, image.manifest);
    return true;
}

// Files named like images that hold none.
bool SampleWriter::WriteExtras(const Place& place) {
    // There is a patient even with --patients 0, since Run makes at least one.
    const Patient& patient = patients_.front();

    std::string path = NextPath(place);
    if (!WriteText(path, "Pelto archive transfer log\r\nmedium " + options_.mediumLabel +
                             "\r\nstatus: written, verified\r\n")) {
        return false;
    }
    ManifestLine(place, path, "not-dicom-text", "");

    path = NextPath(place);
    if (!WriteText(path, "")) {
        return false;
    }
    ManifestLine(place, path, "empty", "");

    // Two CT files cut short: one inside the pixel data, one inside the header.
    const Study& study = NewStudy(patient, place.tree ? 1 : 2);
    const Series series{&study, Kind::CtExplicitLittle, study.uid + ".1", 1, 2};
    for (int instance = 1; instance <= 2; ++instance) {
        ImageBytes image = BuildImage(place, series, instance);
        const bool inPixels = instance == 1;
        // The head ends just before the pixels, so they are joined first and the cut is then
        // measured on the whole file.
        image.head.insert(image.head.end(), image.pixels.begin(), image.pixels.end());
        // The first file loses the second half of its pixels: at 128 x 128 with 16 bits, 16384 of
        // 32768 bytes. The second keeps 300 bytes, which is the preamble and "DICM" (132 bytes)
        // and 168 bytes of elements.
        image.head.resize(inPixels ? image.head.size() - image.pixels.size() / 2 : 300);
        path = NextPath(place);
        if (!WriteFile(path, image.head)) {
            return false;
        }
        ManifestLine(place, path, inPixels ? "truncated-in-pixel-data" : "truncated-in-header", "");
    }

    // A directory object: records of a file-set, no pixel data.
    DicomWriter w;
    w.FileMetaHeader({.transferSyntax = kExplicitLittleEndian,
                      .mediaStorageSopClass = "1.2.840.10008.1.3.10",
                      .mediaStorageSopInstance = uidRoot_ + ".9.1",
                      .implementationClass = "1.2.826.0.1.3680043.9.7433.1.1",
                      .implementationVersion = "PELTO_SAMPLE"});
    w.SetEncoding(ByteOrder::Little, VrEncoding::Explicit);
    w.Text(0x0004, 0x1130, "CS", "PELTO_CD");
    w.UL(0x0004, 0x1200, {0});
    w.UL(0x0004, 0x1202, {0});
    w.US(0x0004, 0x1212, {0});
    // The patient's name and ID are inside a record item, so a reader that looks at the top level
    // of the data set finds neither.
    w.BeginSequence(0x0004, 0x1220);
    w.BeginItem();
    w.UL(0x0004, 0x1400, {0});
    w.US(0x0004, 0x1410, {0xFFFF});
    w.UL(0x0004, 0x1420, {0});
    w.Text(0x0004, 0x1430, "CS", "PATIENT");
    w.Text(0x0010, 0x0010, "PN", patient.name);
    w.Text(0x0010, 0x0020, "LO", patient.id);
    w.EndItem();
    w.EndSequence();
    path = NextPath(place);
    if (!WriteFile(path, w.bytes())) {
        return false;
    }
    ManifestLine(place, path, "directory", "");
    return true;
}

// The order matters: settings need the folders, studies need the patients, and the picture tree
// comes before the medium because both draw from the same stream and counter. A failure stops the
// run and leaves the files written so far.
bool SampleWriter::Run() {
    const fs::path main = dest_ / "main";
    std::error_code error;
    for (const fs::path& folder :
         {main / "PRG", main / "DB", main / "SMALLPIC", dest_ / "medium"}) {
        fs::create_directories(folder, error);
    }
    // All 256 folders from 0/0 to F/F are made, also those that get no file.
    for (int folder = 0; folder < 256; ++folder) {
        fs::create_directories(main / "PIC" / Format("%X/%X", folder / 16, folder % 16), error);
    }
    if (error) {
        std::fprintf(stderr, "make_sample: cannot make the folders below %s: %s\n", dest_.c_str(),
                     error.message().c_str());
        return false;
    }
    if (!WriteSettings()) {
        return false;
    }

    // One patient is made even when none is asked for: the extra files and the medium need a name,
    // and the remainder below must not divide by zero.
    patients_ = MakePatients(std::max(1, options_.patients), random_);
    const Place pictures{"pic", main / "PIC", true, options_.rows, options_.cols};
    const Place medium{"medium", dest_ / "medium", false,
                       options_.mediumRows > 0 ? options_.mediumRows : options_.rows,
                       options_.mediumCols > 0 ? options_.mediumCols : options_.cols};

    int seriesCounter = 0;
    // Keeps WriteStudy from being called with 0 images, for which it would still make a study with
    // one empty series.
    if (options_.imagesPerStudy > 0) {
        // Counts by the option and not by the list, so --patients 0 gives no picture studies
        // although the list has one entry.
        for (int p = 0; p < options_.patients; ++p) {
            for (int s = 0; s < options_.studiesPerPatient; ++s) {
                if (!WriteStudy(pictures, patients_[p], options_.imagesPerStudy, seriesCounter)) {
                    return false;
                }
            }
        }
    }
    if (!options_.ctOnly && !WriteExtras(pictures)) {
        return false;
    }

    // Starting over gives the medium the same sequence of kinds however many studies the picture
    // tree has.
    seriesCounter = 0;
    // The last choice, 3, keeps the number above 0. With 0 the loop below would never advance.
    const int perStudy = options_.mediumImagesPerStudy > 0 ? options_.mediumImagesPerStudy
                         : options_.imagesPerStudy > 0     ? options_.imagesPerStudy
                                                           : 3;
    // The last study takes what is left: 12 images at 5 per study give 5, 5 and 2. Patients take
    // turns and start over after the last, so the medium shares its patients with the picture
    // tree.
    for (int done = 0, study = 0; done < options_.mediumImages; ++study) {
        const int images = std::min(perStudy, options_.mediumImages - done);
        const Patient& patient = patients_[study % patients_.size()];
        if (!WriteStudy(medium, patient, images, seriesCounter)) {
            return false;
        }
        done += images;
    }
    if (!options_.ctOnly && !WriteExtras(medium)) {
        return false;
    }
    // Written only after every file has succeeded.
    return WriteText(dest_ / "manifest.tsv", manifest_);
}

}  // namespace
}  // namespace dbr

int main(int argc, char** argv) {
    dbr::Options options;
    CLI::App cli{
        "make_sample: writes a sample installation of the image archive (registry file, "
        "program folder, picture folders, a medium) into DEST"};
    cli.add_option("DEST", options.dest, "Folder of the installation (made when missing)")
        ->required();
    cli.add_option("--patients", options.patients, "Number of patients")
        ->capture_default_str()
        ->check(CLI::Range(0, 1000000));
    cli.add_option("--studies-per-patient", options.studiesPerPatient,
                   "Studies of each patient in the picture folders")
        ->capture_default_str()
        ->check(CLI::Range(0, 10000));
    cli.add_option("--images-per-study", options.imagesPerStudy,
                   "Images of each study; 0 leaves the picture folders empty")
        ->capture_default_str()
        ->check(CLI::Range(0, 100000));
    cli.add_option("--series-per-study", options.seriesPerStudy,
                   "Series of each study (at most one per image)")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    cli.add_option("--rows", options.rows, "Rows of each image")
        ->capture_default_str()
        ->check(CLI::Range(8, 4096));
    cli.add_option("--cols", options.cols, "Columns of each image")
        ->capture_default_str()
        ->check(CLI::Range(8, 4096));
    cli.add_option("--medium-images", options.mediumImages, "Number of images on the medium")
        ->capture_default_str()
        ->check(CLI::Range(0, 1000000));
    // No default is shown, because the stored 0 means "as the other option" and lies outside the
    // range that a given value must meet.
    cli.add_option("--medium-images-per-study", options.mediumImagesPerStudy,
                   "Images of each study on the medium (default: as --images-per-study)")
        ->check(CLI::Range(1, 100000));
    cli.add_option("--medium-rows", options.mediumRows,
                   "Rows of the medium's images (default: --rows)")
        ->check(CLI::Range(8, 4096));
    cli.add_option("--medium-cols", options.mediumCols,
                   "Columns of the medium's images (default: --cols)")
        ->check(CLI::Range(8, 4096));
    auto* ctOnly = cli.add_flag("--ct-only", options.ctOnly,
                                "Only explicit little-endian CT images, no files that are not "
                                "images");
    // States the default explicitly; its effect lies in being refused together with --ct-only or
    // --template.
    bool variety = false;
    auto* varietyFlag = cli.add_flag("--variety", variety,
                                     "Every kind of image and of non-image file (the default)")
                            ->excludes(ctOnly);
    cli.add_option("--template", options.templatePath,
                   "Header of every image from this DICOM file (explicit VR little endian, "
                   "e.g. a real CT's), with identifiers, dates and image size replaced; "
                   "implies --ct-only")
        ->excludes(varietyFlag);
    cli.add_option("--seed", options.seed, "Seed of the names, dates and UIDs")
        ->capture_default_str();
    cli.add_option("--pool", options.pool, "The data dictionary to install")->capture_default_str();
    cli.add_option("--postgres", options.postgres,
                   "Table engine aliases to this PostgreSQL URI instead of SQLite "
                   "(postgresql://user@host:port/dbname)");
    cli.add_option("--medium-label", options.mediumLabel, "First line of worm.dat")
        ->capture_default_str();
    // Returns from main on a parse error and also after --help, so nothing below runs then.
    CLI11_PARSE(cli, argc, argv);

    // The first factor is widened so that the whole product is worked out in 64 bits; the largest
    // permitted options give 10^15. The 10 covers the five extra files in each of the two places,
    // so the defaults count 4 * 2 * 3 + 12 + 10 = 46. With --ct-only the sum is an upper limit.
    const int64_t files =
        int64_t{options.patients} * options.studiesPerPatient * options.imagesPerStudy +
        options.mediumImages + 10;
    if (files > 9999999) {
        std::fprintf(stderr, "make_sample: %lld files do not fit the 7-digit file names\n",
                     static_cast<long long>(files));
        return 1;
    }
    dbr::sample::HeaderTemplate header;
    if (!options.templatePath.empty()) {
        std::string problem;
        if (!header.Load(options.templatePath, problem)) {
            std::fprintf(stderr, "make_sample: template %s\n", problem.c_str());
            return 1;
        }
        // The template supplies only an explicit little-endian header with native pixels, so the
        // other kinds cannot be made from it. It must be set before the writer runs.
        options.ctOnly = true;
    }
    std::error_code error;
    // The registry and Archiv.cfg hold paths below DEST, so a relative DEST is made absolute to
    // work from any folder.
    const std::filesystem::path dest =
        std::filesystem::absolute(options.dest, error).lexically_normal();
    // A trailing slash leaves the path without a last name; parent_path then only drops the slash,
    // so "/tmp/x/" and "/tmp/x" are the same folder.
    dbr::SampleWriter writer(options, dest.has_filename() ? dest : dest.parent_path(),
                             options.templatePath.empty() ? nullptr : &header);
    // The constructor writes nothing to disk, so a failure to resolve DEST still ends the program
    // before any folder is made.
    if (error || !writer.Run()) {
        return 1;
    }
    std::printf("sample installation %s: %d files in the picture folders, %d on the medium\n",
                dest.c_str(), writer.pictureFiles(), writer.mediumFiles());
    return 0;
}
