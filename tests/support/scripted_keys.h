// Test doubles for the keyboard, the clock and memory.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/memory.h"
#include "platform/screen.h"

namespace vexa::testing {

// The program waited for a key the script does not have: the test's script
// is short, or the program loops.
struct ScriptExhausted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Keys delivered in order. Keys typed "ahead" are already waiting when the
// program next flushes the keyboard, so that flush drops them; other keys
// arrive only once the program waits.
class ScriptedKeys final : public KeySource {
 public:
  explicit ScriptedKeys(const Screen* screen = nullptr) : screen_(screen) {}

  // Each byte is one key: "\r" Enter, "\x1b" Esc, "\b" Backspace.
  ScriptedKeys& Type(std::string_view chars);
  ScriptedKeys& Press(Key key);
  ScriptedKeys& TypeAhead(std::string_view chars);
  // Runs the action while the program waits for the next key after those
  // scripted before it: the operator changing a diskette, say, before
  // pressing Enter.
  ScriptedKeys& Then(std::function<void()> action);

  Key WaitKey() override;
  void Discard() override;

  size_t remaining() const { return script_.size(); }
  int waits() const { return static_cast<int>(tones_at_wait_.size()); }
  int flushes() const { return flushes_; }
  int dropped() const { return dropped_; }
  // The screen's tone count at each wait, to check a tone came before it.
  const std::vector<int>& tones_at_wait() const { return tones_at_wait_; }
  // The visible screen's text at each wait: what the operator saw.
  const std::vector<std::string>& screens_at_wait() const { return screens_at_wait_; }

 private:
  struct Scripted {
    Key key;
    bool ahead;
    std::function<void()> action;
  };
  const Screen* screen_;
  std::deque<Scripted> script_;
  std::vector<int> tones_at_wait_;
  std::vector<std::string> screens_at_wait_;
  int flushes_ = 0;
  int dropped_ = 0;
};

class VirtualClock final : public Clock {
 public:
  void Sleep(uint32_t milliseconds) override {
    if (on_sleep) on_sleep(milliseconds);
    now_ms_ += milliseconds;
    sleeps_.push_back(milliseconds);
  }
  // Called as each pause begins, to look at what the pause shows.
  std::function<void(uint32_t)> on_sleep;
  uint64_t NowMs() override { return now_ms_; }
  // Time that passes while the program works (a copy, a search).
  void Advance(uint64_t milliseconds) { now_ms_ += milliseconds; }
  uint64_t now_ms() const { return now_ms_; }
  const std::vector<uint32_t>& sleeps() const { return sleeps_; }

 private:
  uint64_t now_ms_ = 0;
  std::vector<uint32_t> sleeps_;
};

// Heap memory that refuses chosen allocations and counts what is held.
class RefusingMemory final : public Memory {
 public:
  // Refuses the n-th allocation from now on (1 = the next one).
  void RefuseNth(int n) { refused_.insert(allocations_ + n); }
  // Refuses every allocation of this size (0 = 65,536).
  void RefuseSize(uint32_t size) { refused_sizes_.insert(size == 0 ? 65536 : size); }
  void RefuseAll() { refuse_all_ = true; }
  // Refuses the n-th allocation of this size from now on (1 = the next one).
  void RefuseNthOfSize(uint32_t size, int n) {
    const uint32_t real = size == 0 ? 65536 : size;
    refused_of_size_.insert({real, allocations_of_size_[real] + n});
  }

  std::byte* AllocateBlock(uint32_t size) override;
  void FreeBlock(std::byte* block) override;

  int allocations() const { return allocations_; }
  int live_blocks() const { return live_; }
  // The largest block asked for so far.
  uint32_t largest_block() const { return largest_; }

 private:
  HeapMemory heap_;
  uint32_t largest_ = 0;
  std::set<int> refused_;
  std::set<uint32_t> refused_sizes_;
  std::map<uint32_t, int> allocations_of_size_;
  std::set<std::pair<uint32_t, int>> refused_of_size_;
  bool refuse_all_ = false;
  int allocations_ = 0;
  int live_ = 0;
};

}  // namespace vexa::testing
