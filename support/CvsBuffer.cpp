/*
 * Owns one heap block that is reused while large enough; replacing it drops the old contents.
 */
#include "support/CvsBuffer.h"

#include <new>

namespace corvash {

CvsBuffer::~CvsBuffer() { FreeBuffer(); }

CVSSTATUS CvsBuffer::AllocateBuffer(size_t size) {
  mUsed = 0;
  if (mData != nullptr && size <= mCapacity) return CVSSTATUS_SUCCESS;
  // Size 0 still gets one byte, so the pointer is non-null while the capacity is 0.
  uint8_t* data = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
  if (data == nullptr) return CVSSTATUS_NO_MEMORY;
  delete[] mData;
  mData = data;
  mCapacity = size;
  return CVSSTATUS_SUCCESS;
}

void CvsBuffer::FreeBuffer() {
  delete[] mData;
  mData = nullptr;
  mCapacity = 0;
  mUsed = 0;
}

}  // namespace corvash
