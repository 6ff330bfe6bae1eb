/*
 * Gives the control its first bitmap, whose palette maps index i to grey level i.
 */
#include "imaging/bmfo.h"

namespace dbr {

void TBMForm::FormCreate() {
    try {
        bm.NewBitmap(150, 150, 8);
        for (int i = 0; i < 256; ++i) {
            bm.SetPaletteEntry(int16_t(i), RgbColor(uint8_t(i), uint8_t(i), uint8_t(i)));
        }
    } catch (const ImagingError&) {
    }
}

}  // namespace dbr
