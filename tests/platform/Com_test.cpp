/*
 * Drives the COM class table, the GUID text functions and the PROPVARIANT calls in one process and
 * compares their results. A reference-counted object is registered through a creator function,
 * made with CoCreateInstance and released, and a live count shows that neither success nor failure
 * leaks one. The registration outlives a single call, so the class test removes it at the end. The
 * PROPVARIANT test passes two variables through init, copy and clear, and clears a value that owns
 * memory before the variable is reused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>

#include "platform/com/ComBase.h"
#include "platform/com/PropVariant.h"

namespace {

constexpr CLSID kTestClass = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
constexpr IID kTestIface = {0x0A0B0C0D, 0x1111, 0x2222, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};

struct ITestIface : IUnknown {
  virtual int Value() = 0;
};

class TestObject final : public ITestIface {
 public:
  // Constructions minus destructions; a count above zero after the releases means a leaked
  // reference.
  static std::atomic<int> live;
  TestObject() { ++live; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == kTestIface) {
      *ppv = static_cast<ITestIface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // Works from the local copy, because refs_ is gone once the object has deleted itself.
  ULONG Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  int Value() override { return 42; }

 private:
  ~TestObject() { --live; }
  // Starts at one: whoever calls new holds the first reference and has to release it.
  std::atomic<ULONG> refs_{1};
};
std::atomic<int> TestObject::live{0};

// The creator's own reference is dropped either way. On success the count goes 1, 2, 1 and the
// caller owns the object; on a refused interface it goes 1, 0 and the object is destroyed.
HRESULT CreateTestObject(REFIID riid, void** ppv) {
  auto* o = new TestObject;
  HRESULT hr = o->QueryInterface(riid, ppv);
  o->Release();
  return hr;
}

TEST(ComClassTable, CreatesRegisteredClassesOnly) {
  ASSERT_TRUE(com_standin::RegisterClassFactory(kTestClass, CreateTestObject));
  EXPECT_FALSE(com_standin::RegisterClassFactory(kTestClass, CreateTestObject));  // replaced, not new

  ITestIface* obj = nullptr;
  ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, kTestIface, reinterpret_cast<void**>(&obj)), S_OK);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->Value(), 42);
  EXPECT_EQ(TestObject::live.load(), 1);
  EXPECT_EQ(obj->Release(), 0u);
  EXPECT_EQ(TestObject::live.load(), 0);

  struct Case {
    const char* what;
    IUnknown* outer;
    DWORD ctx;
    IID iid;
    HRESULT expected;
  };
  TestObject* outer = nullptr;
  // Made directly, not through the table; this one reference lasts until the release after the
  // loop.
  CreateTestObject(IID_IUnknown, reinterpret_cast<void**>(&outer));
  const IID kOther = {0xDEADBEEF, 0, 0, {0}};
  const Case cases[] = {
      {"aggregation", outer, CLSCTX_ALL, kTestIface, CLASS_E_NOAGGREGATION},
      {"no context", nullptr, 0, kTestIface, E_INVALIDARG},
      {"unknown interface", nullptr, CLSCTX_INPROC_SERVER, kOther, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // A non-null start value, so that the null check proves the failing call cleared the pointer.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(kTestClass, c.outer, c.ctx, c.iid, &p), c.expected) << c.what;
    EXPECT_EQ(p, nullptr) << c.what;
  }
  outer->Release();
  EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, kTestIface, nullptr), E_POINTER);

  EXPECT_TRUE(com_standin::UnregisterClassFactory(kTestClass));
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, kTestIface, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  // Also covers the unknown interface case, where an object may be built before the interface is
  // refused.
  EXPECT_EQ(TestObject::live.load(), 0);
}

TEST(ComGuid, PrintsAndParses) {
  EXPECT_EQ(com_standin::GuidToString(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
  GUID g{};
  // Parsing takes lower case, while printing gives upper case.
  ASSERT_TRUE(com_standin::GuidFromString("{a45c254e-df1c-4efd-8020-67d146a850e0}", &g));
  EXPECT_EQ(com_standin::GuidToString(g), "{A45C254E-DF1C-4EFD-8020-67D146A850E0}");
  ASSERT_TRUE(com_standin::GuidFromString("A45C254E-DF1C-4EFD-8020-67D146A850E0", &g));
  // Among these are a last group one digit short, an underscore for a hyphen, a G that is no hex
  // digit and an opening brace without its partner.
  for (const char* bad : {"", "{A45C254E-DF1C-4EFD-8020-67D146A850E}", "A45C254E_DF1C-4EFD-8020-67D146A850E0",
                          "{G45C254E-DF1C-4EFD-8020-67D146A850E0}", "{A45C254E-DF1C-4EFD-8020-67D146A850E0"})
    EXPECT_FALSE(com_standin::GuidFromString(bad, &g)) << bad;
}

TEST(ComPropVariant, CopiesAndClearsOwnedValues) {
  PROPVARIANT a;
  PropVariantInit(&a);
  EXPECT_EQ(a.vt, VT_EMPTY);
  ASSERT_EQ(InitPropVariantFromString(L"Mikrofon \u00e9", &a), S_OK);
  PROPVARIANT b;
  // b is still uninitialised here, so the copy must treat it as output only.
  ASSERT_EQ(PropVariantCopy(&b, &a), S_OK);
  EXPECT_EQ(b.vt, VT_LPWSTR);
  EXPECT_NE(b.pwszVal, a.pwszVal);
  EXPECT_STREQ(b.pwszVal, L"Mikrofon \u00e9");
  EXPECT_EQ(PropVariantClear(&a), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);
  EXPECT_EQ(a.pwszVal, nullptr);
  EXPECT_STREQ(b.pwszVal, L"Mikrofon \u00e9");  // the copy owns its own text
  EXPECT_EQ(PropVariantClear(&b), S_OK);

  const unsigned char bytes[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(InitPropVariantFromBuffer(bytes, sizeof bytes, &a), S_OK);
  ASSERT_EQ(PropVariantCopy(&b, &a), S_OK);
  ASSERT_EQ(b.blob.cbSize, 5u);
  EXPECT_EQ(b.blob.pBlobData[4], 5);
  PropVariantClear(&a);
  PropVariantClear(&b);

  ASSERT_EQ(InitPropVariantFromUInt32(7, &a), S_OK);
  EXPECT_EQ(a.vt, VT_UI4);
  EXPECT_EQ(a.ulVal, 7u);
  // Numbers own no memory, so a can be overwritten without a clear in between.
  ASSERT_EQ(InitPropVariantFromInt32(-3, &a), S_OK);
  EXPECT_EQ(a.vt, VT_I4);
  EXPECT_EQ(a.lVal, -3);
  ASSERT_EQ(InitPropVariantFromBoolean(TRUE, &a), S_OK);
  // VARIANT_TRUE is -1, so the TRUE passed in (1) must be converted, not stored as it is.
  EXPECT_EQ(a.boolVal, VARIANT_TRUE);
  EXPECT_EQ(PropVariantClear(&a), S_OK);

  a.vt = 0x7777;  // a type nobody knows: left alone
  EXPECT_EQ(PropVariantClear(&a), E_INVALIDARG);
  EXPECT_EQ(a.vt, 0x7777);
}

}  // namespace
