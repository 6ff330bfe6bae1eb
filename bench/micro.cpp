// Micro-benchmarks of the reader and the icon pipeline:
//   dbr_micro --ct FILE [--real-ct FILE] --prg FOLDER [Google Benchmark options]
// --ct is a CT image with the sample generator's own header (512 x 512 x 16 for the icon
// steps), --real-ct one with the header of a real CT (private groups, sequences), FOLDER
// the program folder that holds pool.dat. The header benchmarks run on both files and
// count the elements of the header: "elements" (entries of the element list) and
// "per_element" (the time of one iteration divided by them).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/decode.h"
#include "dicom/frame_decoder.h"
#include "dicom/pixel_data.h"
#include "dicom/reader.h"
#include "imaging/bmfo.h"
#include "imaging/icon.h"
#include "imaging/icon_pixels.h"
#include "platform/clock.h"
#include "platform/operator.h"
#include "platform/program.h"

namespace dbr {
namespace {

class QuietOperator final : public OperatorInterface {
  public:
    void LogLineAppended(std::string_view) override {}
    MessageButton ShowMessage(const MessageBoxRequest& r) override { return r.defaultButton; }
    void Beep() override {}
    void Exclamation() override {}
    void SetBusyCursor(bool) override {}
    void ProcessMessages() override {}
};

std::string gCtPath;
std::string gRealCtPath;
std::string gPrgDir;

struct Fixture {
    QuietOperator ui;
    SteadyClock clock;
    Program program{ui, clock};
    DicomReader reader{program};
    Fixture() {
        program.dirs.PrgDir = gPrgDir;
        program.dirs.MainDir = gPrgDir + "../";
        program.dirs.DicomDir = gPrgDir + "../Dicom/";
    }
};

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The header's elements, and the time per element, as counters of the benchmark.
void CountElements(benchmark::State& state, std::size_t elements) {
    const auto count = static_cast<double>(elements);
    state.counters["elements"] = count;
    state.counters["per_element"] = benchmark::Counter(
        count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Parses the header of a CT image from a copy of its first bytes in memory, as the
// reader does once the file's front is in its buffer.
void BM_ParseCtHeaderFromMemory(benchmark::State& state, const std::string* path) {
    if (path->empty()) {
        state.SkipWithError("no file given");
        return;
    }
    Fixture f;
    std::vector<uint8_t> bytes = FileBytes(*path);
    std::size_t elements = 0;
    const size_t front = std::min<size_t>(bytes.size(), StreamReader::kMaxBufferSize);
    f.reader.dictionary.LookupDictionary(0x0008, 0x0060);  // loads the dictionary once
    for (auto _ : state) {
        StreamReader& s = f.reader.Stream;
        s.FillBufferFrom(bytes.data(), static_cast<uint16_t>(front));
        s.BigEndianAttempt = false;
        s.BigEndianMode = false;
        f.reader.DetectPreamble();
        auto record = std::make_unique<tDIcomRec>();
        InitDicomRecord(record.get());
        f.reader.CurrentRecord = record.get();
        f.reader.ParseElements(*record, static_cast<int64_t>(bytes.size()));
        f.reader.CurrentRecord = nullptr;
        benchmark::DoNotOptimize(record->Rows);
        if (record->Rows == 0)
            state.SkipWithError("the CT header gave no image");
        elements = record->ElementList.size();
        FreeElementList(record->ElementList);
    }
    CountElements(state, elements);
}
BENCHMARK_CAPTURE(BM_ParseCtHeaderFromMemory, generated, &gCtPath);
BENCHMARK_CAPTURE(BM_ParseCtHeaderFromMemory, real, &gRealCtPath);

// The whole read of a CT file (open, front read, parse, close), page cache warm.
void BM_ReadCtFile(benchmark::State& state, const std::string* path) {
    if (path->empty()) {
        state.SkipWithError("no file given");
        return;
    }
    Fixture f;
    std::size_t elements = 0;
    for (auto _ : state) {
        DicomRecordPtr record = f.reader.ReadDicomFile(*path);
        benchmark::DoNotOptimize(record.get());
        elements = record ? record->ElementList.size() : 0;
        FreeDicomRecord(record);
    }
    CountElements(state, elements);
}
BENCHMARK_CAPTURE(BM_ReadCtFile, generated, &gCtPath);
BENCHMARK_CAPTURE(BM_ReadCtFile, real, &gRealCtPath);

void BM_DictionaryLookup(benchmark::State& state) {
    Fixture f;
    static constexpr uint16_t kTags[][2] = {{0x0008, 0x0060}, {0x0010, 0x0010}, {0x0020, 0x000D},
                                            {0x0028, 0x0010}, {0x7FE0, 0x0010}, {0x0009, 0x1001}};
    f.reader.dictionary.LookupDictionary(0x0008, 0x0060);
    size_t i = 0;
    for (auto _ : state) {
        const auto& t = kTags[i++ % std::size(kTags)];
        benchmark::DoNotOptimize(f.reader.dictionary.LookupDictionary(t[0], t[1]));
    }
}
BENCHMARK(BM_DictionaryLookup);

// A record of the CT image with its pixels loaded; Reset puts the loaded pixels back
// after a step has replaced them.
struct LoadedCt {
    Fixture f;
    DicomRecordPtr record;
    std::vector<uint8_t> pixels;
    int32_t width = 0, height = 0;
    double centre = 0, windowWidth = 0;

    LoadedCt() {
        record = f.reader.ReadDicomFile(gCtPath);
        if (!record || !LoadPixelData(f.program, *record, 0))
            return;
        const tPixelBuffer& b = record->PixelBuffers.front();
        pixels.assign(b.Data, b.Data + b.Size);
        width = b.Width;
        height = b.Height;
        centre = record->WindowCenter;
        windowWidth = record->WindowWidth;
    }
    bool Ok() const { return !pixels.empty(); }
    void Reset() {
        tPixelBuffer& b = record->PixelBuffers.front();
        AllocatePixelBlock(b, static_cast<int32_t>(pixels.size()));
        std::memcpy(b.Data, pixels.data(), pixels.size());
        b.Width = width;
        b.Height = height;
        record->WindowCenter = centre;
        record->WindowWidth = windowWidth;
    }
};

void BM_LoadPixelData512(benchmark::State& state) {
    LoadedCt ct;
    if (!ct.Ok()) {
        state.SkipWithError("no pixels");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        ct.record->PixelBuffers.clear();
        state.ResumeTiming();
        benchmark::DoNotOptimize(LoadPixelData(ct.f.program, *ct.record, 0));
    }
}
BENCHMARK(BM_LoadPixelData512)->Unit(benchmark::kMicrosecond);

void BM_ScaleToIcon512(benchmark::State& state) {
    LoadedCt ct;
    if (!ct.Ok()) {
        state.SkipWithError("no pixels");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        ct.Reset();
        state.ResumeTiming();
        ScaleToIcon(*ct.record);
    }
}
BENCHMARK(BM_ScaleToIcon512)->Unit(benchmark::kMicrosecond);

void BM_AutoWindow(benchmark::State& state) {
    LoadedCt ct;
    if (!ct.Ok()) {
        state.SkipWithError("no pixels");
        return;
    }
    ScaleToIcon(*ct.record);
    for (auto _ : state)
        benchmark::DoNotOptimize(AutoWindow(*ct.record));
}
BENCHMARK(BM_AutoWindow)->Unit(benchmark::kMicrosecond);

void BM_ApplyWindow(benchmark::State& state) {
    LoadedCt ct;
    if (!ct.Ok()) {
        state.SkipWithError("no pixels");
        return;
    }
    ScaleToIcon(*ct.record);
    const auto window = AutoWindow(*ct.record);
    const int32_t c = window ? window->centre : 40, w = window ? window->width : 400;
    for (auto _ : state)
        ApplyWindow(*ct.record, c, w);
}
BENCHMARK(BM_ApplyWindow)->Unit(benchmark::kMicrosecond);

void BM_IconJpeg(benchmark::State& state) {
    LoadedCt ct;
    if (!ct.Ok()) {
        state.SkipWithError("no pixels");
        return;
    }
    TBMForm form;
    form.FormCreate();
    RenderIcon(ct.f.program, form, *ct.record);
    for (auto _ : state)
        benchmark::DoNotOptimize(form.bm.EncodeJpeg(80));
}
BENCHMARK(BM_IconJpeg)->Unit(benchmark::kMicrosecond);

// The icon of one loaded 512 x 512 x 16 image, resampling to JPEG bytes.
void BM_IconPipeline512(benchmark::State& state) {
    LoadedCt ct;
    if (!ct.Ok()) {
        state.SkipWithError("no pixels");
        return;
    }
    TBMForm form;
    form.FormCreate();
    for (auto _ : state) {
        state.PauseTiming();
        ct.Reset();
        state.ResumeTiming();
        RenderIcon(ct.f.program, form, *ct.record);
        benchmark::DoNotOptimize(form.bm.EncodeJpeg(80));
    }
}
BENCHMARK(BM_IconPipeline512)->Unit(benchmark::kMicrosecond);

// The CT's frame as RLE: its two byte planes (high bytes, then low bytes) each one segment
// of literal runs, so that the frame is as large compressed as decoded (half a megabyte
// each way: the most a 512 x 512 x 16 frame sends over the pipes).
std::vector<uint8_t> RleOf(const std::vector<uint8_t>& pixels) {
    std::vector<uint8_t> frame(64, 0);
    frame[0] = 2;
    const std::size_t samples = pixels.size() / 2;
    for (int plane = 0; plane < 2; ++plane) {
        const auto at = static_cast<uint32_t>(frame.size());
        std::memcpy(frame.data() + 4 + 4 * plane, &at, 4);
        for (std::size_t i = 0; i < samples; i += 128) {
            const std::size_t n = std::min<std::size_t>(128, samples - i);
            frame.push_back(static_cast<uint8_t>(n - 1));
            for (std::size_t j = i; j < i + n; ++j)
                frame.push_back(pixels[2 * j + (plane == 0 ? 1 : 0)]);
        }
    }
    return frame;
}

// One 512 x 512 x 16 frame decoded in this process, as the decoder program decodes it,
// and by the program through a decoder process: the difference is what the process
// boundary costs a frame (its bytes through two pipes, the switches between the
// processes). Wall time: the work is done in another process.
void BM_DecodeFrame512(benchmark::State& state, bool inProcess) {
    LoadedCt ct;
    if (!ct.Ok()) {
        state.SkipWithError("no pixels");
        return;
    }
    const std::vector<uint8_t> frame = RleOf(ct.pixels);
    FrameFormat format;
    format.transferSyntax = "1.2.840.10008.1.2.5";
    format.photometric = "MONOCHROME2";
    format.columns = ct.width;
    format.rows = ct.height;
    format.bitsAllocated = 16;
    format.bitsStored = 16;
    format.highBit = 15;
    std::vector<uint8_t> target(ct.pixels.size());
    for (auto _ : state) {
        const std::string reason =
            inProcess
                ? DecodeFrameHere(format, frame.data(), frame.size(), target.data(), target.size())
                : DecodeFrame(format, frame.data(), frame.size(), target.data(), target.size());
        if (!reason.empty() || target != ct.pixels) {
            state.SkipWithError(("not decoded: " + reason).c_str());
            return;
        }
    }
}
BENCHMARK_CAPTURE(BM_DecodeFrame512, in_process, true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodeFrame512, decoder_process, false)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dbr

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "--ct") == 0) {
            dbr::gCtPath = argv[++i];
        } else if (i + 1 < argc && std::strcmp(argv[i], "--real-ct") == 0) {
            dbr::gRealCtPath = argv[++i];
        } else if (i + 1 < argc && std::strcmp(argv[i], "--prg") == 0) {
            dbr::gPrgDir = argv[++i];
            if (!dbr::gPrgDir.empty() && dbr::gPrgDir.back() != '/')
                dbr::gPrgDir += '/';
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (dbr::gCtPath.empty() || dbr::gPrgDir.empty()) {
        std::fprintf(
            stderr,
            "usage: dbr_micro --ct FILE [--real-ct FILE] --prg FOLDER [benchmark options]\n");
        return 2;
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
