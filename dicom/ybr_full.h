#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace dbr {

// Full-range luminance and chrominance to red, green, blue, 8 bits per sample, in place.
inline void YbrFullToRgb(uint8_t* pixels, std::size_t count) {
    const auto clamp = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
    for (std::size_t i = 0; i < count; ++i) {
        uint8_t* p = pixels + 3 * i;
        const double y = p[0];
        const double cb = double(p[1]) - 128.0;
        const double cr = double(p[2]) - 128.0;
        p[0] = clamp(int(y + 1.402 * cr + 0.5));
        p[1] = clamp(int(y - 0.344136 * cb - 0.714136 * cr + 0.5));
        p[2] = clamp(int(y + 1.772 * cb + 0.5));
    }
}

}  // namespace dbr
