/*
 * Allocates heap blocks, and lets HugeArray collect them one by one and free them together.
 */
#include "platform/memory.h"

#include <new>

#include "platform/disk.h"

namespace vexa {

std::byte* HeapMemory::AllocateBlock(uint32_t size) {
  return new (std::nothrow) std::byte[size == 0 ? 65536 : size];
}

void HeapMemory::FreeBlock(std::byte* block) {
  delete[] block;
}

int HugeArray::Grow(size_t blocks) {
  while (blocks_.size() < blocks) {
    std::byte* block = memory_.AllocateBlock(0);
    // Blocks gained before the failure stay in blocks_, so Release still frees them.
    if (block == nullptr) return err::kNotEnoughMemory;
    blocks_.push_back(block);
  }
  return 0;
}

void HugeArray::Release() {
  for (std::byte* block : blocks_) memory_.FreeBlock(block);
  blocks_.clear();
}

}  // namespace vexa
