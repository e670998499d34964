/*
 * Plays a queue of scripted keys and actions to the waiting program, and hands out heap blocks
 * except those a test has chosen to refuse. Waiting takes entries from the front of the queue, and
 * a flush drops the leading ones marked as typed ahead.
 */
#include "tests/support/scripted_keys.h"

#include <algorithm>

namespace vexa::testing {

ScriptedKeys& ScriptedKeys::Type(std::string_view chars) {
  for (char c : chars) script_.push_back({Key{static_cast<uint8_t>(c), 0}, false, {}});
  return *this;
}

ScriptedKeys& ScriptedKeys::Press(Key key) {
  script_.push_back({key, false, {}});
  return *this;
}

ScriptedKeys& ScriptedKeys::TypeAhead(std::string_view chars) {
  for (char c : chars) script_.push_back({Key{static_cast<uint8_t>(c), 0}, true, {}});
  return *this;
}

ScriptedKeys& ScriptedKeys::Then(std::function<void()> action) {
  script_.push_back({Key{}, false, std::move(action)});
  return *this;
}

Key ScriptedKeys::WaitKey() {
  tones_at_wait_.push_back(screen_ ? screen_->tones() : 0);
  if (screen_) screens_at_wait_.push_back(screen_->Text());
  while (!script_.empty() && script_.front().action) {
    // The entry is moved out and removed before it runs, so the action may itself add to the
    // script.
    const auto action = std::move(script_.front().action);
    script_.pop_front();
    action();
  }
  if (script_.empty()) {
    std::string shown = screen_ ? "\n" + screen_->Text() : std::string();
    throw ScriptExhausted("the program waits for a key the script does not have" + shown);
  }
  const Key key = script_.front().key;
  script_.pop_front();
  return key;
}

void ScriptedKeys::Discard() {
  ++flushes_;
  // Stops at the first key not typed ahead, or at an action, even if typed-ahead keys follow.
  while (!script_.empty() && script_.front().ahead) {
    script_.pop_front();
    ++dropped_;
  }
}

std::byte* RefusingMemory::AllocateBlock(uint32_t size) {
  ++allocations_;
  const uint32_t real = size == 0 ? 65536 : size;
  largest_ = std::max(largest_, real);
  // Refused requests are counted too, so refusing the 2nd and 3rd hits two consecutive requests.
  const int of_size = ++allocations_of_size_[real];
  if (refuse_all_ || refused_.count(allocations_) || refused_sizes_.count(real) ||
      refused_of_size_.count({real, of_size})) {
    return nullptr;
  }
  std::byte* block = heap_.AllocateBlock(size);
  if (block) ++live_;
  return block;
}

void RefusingMemory::FreeBlock(std::byte* block) {
  if (block) --live_;
  heap_.FreeBlock(block);
}

}  // namespace vexa::testing
