#pragma once

#include <cstdint>

namespace vexa {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void Sleep(uint32_t milliseconds) = 0;
  // Milliseconds since some fixed start; never goes back.
  virtual uint64_t NowMs() = 0;
};

class RealClock final : public Clock {
 public:
  void Sleep(uint32_t milliseconds) override;
  uint64_t NowMs() override;
};

// The monotonic clock in milliseconds.
uint64_t MonotonicMs();

}  // namespace vexa
