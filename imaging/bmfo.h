#pragma once

#include <cstdint>
#include <string_view>

#include "imaging/imaging_control.h"

namespace dbr {

// The hidden form that hosts the imaging control. It is created once at program start,
// after the main window and the data module, and never shown; `bm` holds one bitmap at
// a time: the grey 150 x 150 bitmap of FormCreate, then the icon rendered last.
class TBMForm {
  public:
    TBMForm() = default;
    TBMForm(const TBMForm&) = delete;
    TBMForm& operator=(const TBMForm&) = delete;

    // Prepares the control: a 150 x 150 bitmap of 8 bits with a grey palette. Errors of
    // the control are swallowed.
    void FormCreate();

    static constexpr std::string_view kCaption = "ICON Image";
    static constexpr int kWidth = 451;
    static constexpr int kHeight = 203;

    TLeadCtrl bm;

    // Frames larger than this are not loaded for an icon: the load reports them as the
    // out-of-memory case instead of asking the system for the memory.
    uint64_t maxFrameBytes = uint64_t(1) << 30;
};

}  // namespace dbr
