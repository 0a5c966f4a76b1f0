// A growable byte buffer that keeps its memory when it is big enough.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/CvsStatus.h"

namespace corvash {

class CvsBuffer {
 public:
  CvsBuffer() = default;
  ~CvsBuffer();
  CvsBuffer(const CvsBuffer&) = delete;
  CvsBuffer& operator=(const CvsBuffer&) = delete;

  // Resets the used count; reallocates only when the capacity is below size.
  // On allocation failure the old memory stays and CVSSTATUS_NO_MEMORY is
  // returned.
  CVSSTATUS AllocateBuffer(size_t size);
  void FreeBuffer();

  uint8_t* GetData() const { return mData; }
  size_t GetCapacity() const { return mCapacity; }
  size_t GetUsed() const { return mUsed; }
  void SetUsed(size_t used) { mUsed = used <= mCapacity ? used : mCapacity; }

 private:
  uint8_t* mData = nullptr;
  size_t mCapacity = 0;
  size_t mUsed = 0;
};

}  // namespace corvash
