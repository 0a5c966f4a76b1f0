// The control codes and structures exchanged with the virtual audio device.
#include "audio/driver/PlxWire.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(PlxWire, EveryControlCodeIsBuiltFromTheDeviceTypeFunctionMethodAndAccess) {
  // The value column is a plain literal, so a mistake in CTL_CODE can't hide by affecting both
  // sides. Device type goes to bit 16, access to bit 14, function to bit 2, method to bit 0: for
  // IOCTL_PLX_READ_DATA, 1 << 14 is 0x4000, 0x831 << 2 is 0x20C4, and method 2 makes 0x60C6 below
  // 0xCCB5.
  struct Code {
    uint32_t code;
    uint32_t value, function, method, access;
    const char* name;
  } codes[] = {
      {IOCTL_PLX_SET_INTERFACE_VERSION, 0xCCB5A020, 0x808, 0, 2, "IOCTL_PLX_SET_INTERFACE_VERSION"},
      {IOCTL_PLX_CREATE_FILTER, 0xCCB5A040, 0x810, 0, 2, "IOCTL_PLX_CREATE_FILTER"},
      {IOCTL_PLX_REGISTER_NOTIFICATION, 0xCCB5A080, 0x820, 0, 2, "IOCTL_PLX_REGISTER_NOTIFICATION"},
      {IOCTL_PLX_UNREGISTER_NOTIFICATION, 0xCCB56084, 0x821, 0, 1, "IOCTL_PLX_UNREGISTER_NOTIFICATION"},
      {IOCTL_PLX_WAIT_NOTIFICATION, 0xCCB56088, 0x822, 0, 1, "IOCTL_PLX_WAIT_NOTIFICATION"},
      {IOCTL_PLX_WRITE_DATA, 0xCCB5A0C1, 0x830, 1, 2, "IOCTL_PLX_WRITE_DATA"},
      {IOCTL_PLX_READ_DATA, 0xCCB560C6, 0x831, 2, 1, "IOCTL_PLX_READ_DATA"},
      {IOCTL_PLX_ENABLE_DATA_PATH, 0xCCB5A100, 0x840, 0, 2, "IOCTL_PLX_ENABLE_DATA_PATH"},
      {IOCTL_PLX_DISABLE_DATA_PATH, 0xCCB5A104, 0x841, 0, 2, "IOCTL_PLX_DISABLE_DATA_PATH"},
      {IOCTL_PLX_ABORT_DATA_PATH, 0xCCB5A108, 0x842, 0, 2, "IOCTL_PLX_ABORT_DATA_PATH"},
      {IOCTL_PLX_GET_FILTER_STATE, 0xCCB5610C, 0x843, 0, 1, "IOCTL_PLX_GET_FILTER_STATE"},
      {IOCTL_PLX_GET_STREAM_STATE, 0xCCB5E110, 0x844, 0, 3, "IOCTL_PLX_GET_STREAM_STATE"},
  };
  for (const Code& c : codes) {
    EXPECT_EQ(c.code, c.value) << c.name;
    EXPECT_EQ(c.code, CTL_CODE(0xCCB5u, c.function, c.method, c.access)) << c.name;
    EXPECT_STREQ(PlxControlCodeName(c.code), c.name);
  }
  // A code outside the table gets a printable name rather than null, so it can go straight into a
  // trace.
  EXPECT_STREQ(PlxControlCodeName(0xCCB5A200), "unknown");
}

TEST(PlxWire, StructuresHaveTheirWireSizesAndOffsets) {
  // The fields lie without gaps: 12 + 32 rates x 4 = 140, 156 + a 16-byte GUID = 172, 172 + 64
  // units x 2 = 300, 300 + 256 x 2 = 812, and 4 reserved bytes end it at 816. Adding or reordering
  // a field breaks the exchange with the driver.
  EXPECT_EQ(sizeof(PlxFilterDescriptor), 816u);
  EXPECT_EQ(offsetof(PlxFilterDescriptor, direction), 0u);
  EXPECT_EQ(offsetof(PlxFilterDescriptor, formatKind), 4u);
  EXPECT_EQ(offsetof(PlxFilterDescriptor, bytesPerSample), 8u);
  EXPECT_EQ(offsetof(PlxFilterDescriptor, sampleRates), 12u);
  EXPECT_EQ(offsetof(PlxFilterDescriptor, sampleRateCount), 140u);
  EXPECT_EQ(offsetof(PlxFilterDescriptor, sampleRate), 144u);
  EXPECT_EQ(offsetof(PlxFilterDescriptor, channels), 148u);
  EXPECT_EQ(offsetof(PlxFilterDescriptor, channelMask), 152u);
  EXPECT_EQ(offsetof(PlxFilterDescriptor, nodeType), 156u);
  EXPECT_EQ(offsetof(PlxFilterDescriptor, deviceName), 172u);
  EXPECT_EQ(offsetof(PlxFilterDescriptor, friendlyName), 300u);
  EXPECT_EQ(offsetof(PlxFilterDescriptor, reserved), 812u);
  EXPECT_EQ(sizeof(PlxStreamStatus), 16u);
  EXPECT_EQ(offsetof(PlxStreamStatus, streamState), 0u);
  EXPECT_EQ(offsetof(PlxStreamStatus, sampleBlocksPerPacket), 4u);
  EXPECT_EQ(offsetof(PlxStreamStatus, userBufferUnderflow), 12u);
  EXPECT_EQ(sizeof(PlxFilterState), 12u);
  EXPECT_EQ(offsetof(PlxFilterState, currentSampleRate), 4u);
  EXPECT_EQ(offsetof(PlxFilterState, streamFlags), 8u);
}

uint32_t U32At(const std::vector<uint8_t>& b, size_t offset) {
  // Copied instead of cast, because an offset such as 298 is not aligned for a uint32_t. The four
  // bytes from the offset on must lie within b.
  uint32_t v;
  std::memcpy(&v, &b[offset], 4);
  return v;
}

std::u16string Utf16At(const std::vector<uint8_t>& b, size_t offset, size_t units) {
  // Stops at a zero unit or after `units`; a field without a terminator would therefore come back
  // at full length and fail the comparison.
  std::u16string s;
  for (size_t i = 0; i < units; ++i) {
    char16_t c;
    std::memcpy(&c, &b[offset + 2 * i], 2);
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

TEST(PlxWire, ADescriptorFor16kHzCarriesOneRateTheNodeGuidBytesAndCutTerminatedNames) {
  // Both names are longer than their fields of 64 and 256 units, so they are cut to 63 and 255 to
  // leave room for the terminator.
  const std::wstring longDevice(70, L'd');
  const std::wstring longFriendly(300, L'f');
  const PlxFilterDescriptor d =
      PlxMakeFilterDescriptor(PLX_DIRECTION_CAPTURE, 16000, 1, 0, KSNODETYPE_MICROPHONE, longDevice, longFriendly);
  // Checked as raw bytes, since the driver sees offsets and not field names.
  std::vector<uint8_t> b(sizeof d);
  std::memcpy(b.data(), &d, sizeof d);

  EXPECT_EQ(U32At(b, 0), 1u);
  EXPECT_EQ(U32At(b, 4), 2u);
  EXPECT_EQ(U32At(b, 8), 4u);
  EXPECT_EQ(U32At(b, 12), 16000u);
  // The unused 31 entries must be zero, not leftover memory.
  for (size_t i = 1; i < 32; ++i) EXPECT_EQ(U32At(b, 12 + 4 * i), 0u) << "rate entry " << i;
  EXPECT_EQ(U32At(b, 140), 1u);
  EXPECT_EQ(U32At(b, 144), 16000u);
  EXPECT_EQ(U32At(b, 148), 1u);
  EXPECT_EQ(U32At(b, 152), 0u);
  const uint8_t guid[16] = {0xE1, 0x1B, 0xF2, 0xDF, 0x0F, 0xF7, 0xD0, 0x11,
                            0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96};
  EXPECT_EQ(std::memcmp(&b[156], guid, 16), 0);
  EXPECT_EQ(Utf16At(b, 172, 64), std::u16string(63, u'd'));
  // The read at 298 also takes in the first unit of the next name; the mask keeps the low half,
  // which is unit 63 in little-endian order.
  EXPECT_EQ(U32At(b, 172 + 126) & 0xFFFF, 0u);  // unit 63: the terminator
  EXPECT_EQ(Utf16At(b, 300, 256), std::u16string(255, u'f'));
  EXPECT_EQ(b[300 + 510], 0u);
  EXPECT_EQ(b[300 + 511], 0u);
  EXPECT_EQ(U32At(b, 812), 0u);

  // The two filters the program creates.
  const PlxFilterDescriptor capture = PlxMakeCaptureFilterDescriptor(0);
  EXPECT_EQ(capture.nodeType, KSNODETYPE_MICROPHONE);
  EXPECT_EQ(std::u16string(capture.deviceName), u"QuorvelCaptureDevice");
  EXPECT_EQ(std::u16string(capture.friendlyName), u"Virtual Mic");
  const PlxFilterDescriptor render = PlxMakeRenderFilterDescriptor(16000, 1, 0);
  EXPECT_EQ(render.direction, 2u);
  const uint8_t lineConnector[16] = {0xE3, 0x1F, 0xF2, 0xDF, 0x0F, 0xF7, 0xD0, 0x11,
                                     0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96};
  EXPECT_EQ(std::memcmp(&render.nodeType, lineConnector, 16), 0);
  EXPECT_EQ(std::u16string(render.friendlyName), u"Virtual Speakers");
}

TEST(PlxWire, ANameIsNeverCutInsideASurrogatePair) {
  // 62 units plus a pair make 64, one more than the 63 that fit before the terminator. The pair is
  // dropped whole, as half of it would be invalid UTF-16.
  std::wstring name(62, L'a');
  name.push_back(static_cast<wchar_t>(0x1F3A4));  // needs two units, only one is left
  const PlxFilterDescriptor d = PlxMakeFilterDescriptor(1, 16000, 1, 0, KSNODETYPE_MICROPHONE, name, L"x");
  EXPECT_EQ(std::u16string(d.deviceName), std::u16string(62, u'a'));
}

TEST(PlxWire, TheRateListTakesARateOnceAndAtMost32) {
  PlxFilterDescriptor d{};
  PlxAddSampleRate(&d, 16000);
  PlxAddSampleRate(&d, 16000);
  EXPECT_EQ(d.sampleRateCount, 1u);
  // 16000 holds entry 0, so rates 1 to 31 fill entries 1 to 31, and 32 to 40 are ignored.
  for (uint32_t r = 1; r <= 40; ++r) PlxAddSampleRate(&d, r);
  EXPECT_EQ(d.sampleRateCount, 32u);
  EXPECT_EQ(d.sampleRates[31], 31u);
}

TEST(PlxWire, StreamStatesPrintTheirNames) {
  // The index is the state number: 1 to 6 have names, 0 and 7 test both sides of that range.
  const char* names[] = {"unknown",
                         "PlxStreamState::FilterCreated",
                         "PlxStreamState::StreamCreated",
                         "PlxStreamState::BufferAllocated",
                         "PlxStreamState::Acquired",
                         "PlxStreamState::Streaming",
                         "PlxStreamState::Paused",
                         "unknown"};
  for (uint32_t s = 0; s < 8; ++s) EXPECT_STREQ(PlxStreamStateName(s), names[s]) << s;
}

TEST(PlxWire, TheChannelMaskComesOnlyFromExtensiblePcmOrFloatFormats) {
  WAVEFORMATEXTENSIBLE ext{};
  ext.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  // 22 is the size of the part that the extensible structure adds to WAVEFORMATEX.
  ext.Format.cbSize = 22;
  ext.dwChannelMask = 0x3;
  ext.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  EXPECT_EQ(PlxChannelMaskOf(&ext.Format), 0x3u);
  ext.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  EXPECT_EQ(PlxChannelMaskOf(&ext.Format), 0x3u);
  // The mask field still holds 3, but it is ignored for an unknown sample type.
  ext.SubFormat = GUID{0x12345678, 0, 0, {0}};
  EXPECT_EQ(PlxChannelMaskOf(&ext.Format), 0u);
  ext.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  // A plain format ends before the mask, so with this tag the field must not be read.
  ext.Format.wFormatTag = WAVE_FORMAT_PCM;
  EXPECT_EQ(PlxChannelMaskOf(&ext.Format), 0u);
  EXPECT_EQ(PlxChannelMaskOf(nullptr), 0u);
}

}  // namespace
