/*
 * Implements a COM media buffer over one fixed byte array, whose lifetime follows an atomic
 * reference count that starts at one.
 */
#include "audio/dmo/CMediaBuffer.h"

CMediaBuffer::CMediaBuffer(DWORD maxLength) : mData(new BYTE[maxLength]()), mMaxLength(maxLength) {}

CMediaBuffer::~CMediaBuffer() { delete[] mData; }

HRESULT CMediaBuffer::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMediaBuffer) {
    *ppv = static_cast<IMediaBuffer*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CMediaBuffer::AddRef() { return mRefCount.fetch_add(1) + 1; }

ULONG CMediaBuffer::Release() {
  const ULONG count = mRefCount.fetch_sub(1) - 1;
  if (count == 0) delete this;
  return count;
}

// A length above the maximum is refused and the old one stays; the bytes are never touched.
HRESULT CMediaBuffer::SetLength(DWORD length) {
  if (length > mMaxLength) return E_INVALIDARG;
  mLength = length;
  return S_OK;
}

HRESULT CMediaBuffer::GetMaxLength(DWORD* maxLength) {
  if (!maxLength) return E_POINTER;
  *maxLength = mMaxLength;
  return S_OK;
}

// Lends the array without copying or adding a reference, so the pointer is good only while the
// buffer lives. Either argument may be null.
HRESULT CMediaBuffer::GetBufferAndLength(BYTE** buffer, DWORD* length) {
  if (buffer) *buffer = mData;
  if (length) *length = mLength;
  return S_OK;
}
