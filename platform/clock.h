#pragma once

#include <cstdint>

namespace vexa {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void Sleep(uint32_t milliseconds) = 0;
};

class RealClock final : public Clock {
 public:
  void Sleep(uint32_t milliseconds) override;
};

}  // namespace vexa
