// A fixed-size media buffer that a media object fills: a byte array of the
// maximum length (zero-filled at creation) and the current length.
#pragma once

#include <atomic>

#include "platform/dmo/MediaObject.h"

class CMediaBuffer final : public IMediaBuffer {
 public:
  // One reference, held by the creator.
  explicit CMediaBuffer(DWORD maxLength);
  CMediaBuffer(const CMediaBuffer&) = delete;
  CMediaBuffer& operator=(const CMediaBuffer&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;  // the last one frees the array and the object

  HRESULT SetLength(DWORD length) override;  // E_INVALIDARG above the maximum
  HRESULT GetMaxLength(DWORD* maxLength) override;
  HRESULT GetBufferAndLength(BYTE** buffer, DWORD* length) override;

 private:
  ~CMediaBuffer();

  std::atomic<ULONG> mRefCount{1};
  BYTE* mData;
  DWORD mMaxLength;
  DWORD mLength = 0;
};
