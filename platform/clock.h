#pragma once

#include <cstdint>

namespace dbr {

// The millisecond tick count: a 32-bit counter that wraps.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual uint32_t TickCount() = 0;
};

class SteadyClock final : public Clock {
  public:
    uint32_t TickCount() override;
};

// A clock that the test moves; it can also move by itself on every read.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(uint32_t start = 0, uint32_t stepPerRead = 0)
        : now_(start), step_(stepPerRead) {}
    uint32_t TickCount() override {
        uint32_t t = now_;
        now_ += step_;
        return t;
    }
    void Advance(uint32_t ms) { now_ += ms; }
    void SetStep(uint32_t ms) { step_ = ms; }

  private:
    uint32_t now_;
    uint32_t step_;
};

}  // namespace dbr
