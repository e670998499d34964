// Memory blocks and the huge array the installer allocates. Test doubles
// refuse chosen allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexa {

class Memory {
 public:
  virtual ~Memory() = default;
  // A block of `size` bytes (0 stands for 65,536), or nullptr.
  virtual std::byte* AllocateBlock(uint32_t size) = 0;
  virtual void FreeBlock(std::byte* block) = 0;
};

class HeapMemory final : public Memory {
 public:
  std::byte* AllocateBlock(uint32_t size) override;
  void FreeBlock(std::byte* block) override;
};

// Blocks of 65,536 bytes addressed by index, grown one block at a time.
class HugeArray {
 public:
  static constexpr uint32_t kBlockSize = 65536;
  explicit HugeArray(Memory& memory) : memory_(memory) {}
  ~HugeArray() { Release(); }
  HugeArray(const HugeArray&) = delete;
  HugeArray& operator=(const HugeArray&) = delete;

  // Grows (or first allocates) to `blocks` blocks; old contents are kept.
  // Non-zero when a block cannot be had; the blocks already held stay.
  int Grow(size_t blocks);
  void Release();
  size_t blocks() const { return blocks_.size(); }
  std::byte* block(size_t index) const { return blocks_[index]; }

 private:
  Memory& memory_;
  std::vector<std::byte*> blocks_;
};

}  // namespace vexa
