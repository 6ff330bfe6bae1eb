// The whole road of an image file through the reader: ReadDicomFile, then for whatever
// record comes back the JSON dump, the pixel load of frame 0, the icon rendering and the
// icon's JPEG encoding.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "dicom/dump_json.h"
#include "dicom/pixel_data.h"
#include "dicom/reader.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch.h"
#include "imaging/bmfo.h"
#include "imaging/icon.h"
#include "platform/program.h"

namespace dbr::fuzz {

namespace {

// Frames above this are refused as the out-of-memory case, so that a header that
// claims a huge image does not take the fuzzer's memory; the reader's own limit is
// tested by the bad-input table.
constexpr uint64_t kFrameLimit = uint64_t(16) << 20;

// An installation with the shipped data dictionary, made once per process.
struct Installation {
    Installation() {
        const std::string& root = ScratchFolder();
        dirs.MainDir = root;
        dirs.PrgDir = root + "PRG/";
        dirs.DicomDir = root + "Dicom/";
        dirs.PicDir = root + "PIC/";
        dirs.SmallPicDir = root + "SMALLPIC/";
        for (const std::string* folder :
             {&dirs.PrgDir, &dirs.DicomDir, &dirs.PicDir, &dirs.SmallPicDir}) {
            std::filesystem::create_directories(*folder);
        }
        std::filesystem::copy_file(DBR_POOL_DAT, dirs.PrgDir + "pool.dat",
                                   std::filesystem::copy_options::overwrite_existing);
        imagePath = dirs.PicDir + "i0000001.000";
    }
    InstallDirs dirs;
    std::string imagePath;
};

// A program with its reader. Loading the data dictionary costs more than reading most
// inputs, so a session serves many inputs; the state that a read leaves behind is reset
// before each one, so that every input reads as it would in a fresh program, and the
// session is replaced now and then so that its run log does not grow without end.
struct Session {
    explicit Session(const InstallDirs& dirs) { program.dirs = dirs; }
    void Reset() {
        program.StudyDateText.clear();
        program.shortDate = DateFormat(program.regional);
        reader.flags = ParseFlags{};
        reader.ObjectsRead = 0;
        reader.ItemList.clear();
        reader.DicomDirSeen = false;
        reader.IconPending = false;
        reader.MissBalance = 0;
        reader.MissRun = 0;
        ++inputs;
    }
    static constexpr int kInputsPerSession = 5000;

    SilentOperator ui;
    ManualClock clock{0, 1};
    Program program{ui, clock};
    DicomReader reader{program};
    int inputs = 0;
};

}  // namespace

int ReadFileTarget(const uint8_t* data, std::size_t size) {
    static const Installation installation;
    static std::unique_ptr<Session> session;
    if (!session || session->inputs >= Session::kInputsPerSession)
        session = std::make_unique<Session>(installation.dirs);
    session->Reset();
    Program& program = session->program;

    if (!WriteWholeFile(installation.imagePath, data, size))
        Fail("cannot write the input file");
    DicomRecordPtr record = session->reader.ReadDicomFile(installation.imagePath);
    if (!record)
        return 0;
    (void)RecordToJsonText(*record);

    PixelLoadOptions options;
    options.maxFrameBytes = kFrameLimit;
    if (LoadPixelData(program, *record, 0, options)) {
        DBR_FUZZ_CHECK(!record->PixelBuffers.empty());
        TBMForm form;
        form.maxFrameBytes = kFrameLimit;
        form.FormCreate();
        try {
            if (RenderIcon(program, form, *record))
                DBR_FUZZ_CHECK(!form.bm.EncodeJpeg(80).empty());
        } catch (const ImagingError&) {
            // The caller of the rendering reports these; they are no fault of the reader.
        }
    }
    FreeDicomRecord(record);
    return 0;
}

}  // namespace dbr::fuzz
