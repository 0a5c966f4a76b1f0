/*
 * Turns control codes and stream states into names for the log and builds the descriptors from
 * which the driver creates its two filters. The capture and render builders fix their direction,
 * node type and names and pass them to one common builder, which zero-fills the structure, adds
 * the sample rate and converts the names to UTF-16. The functions share no state; results depend
 * only on the arguments and constants.
 */
#include "audio/driver/PlxWire.h"

#include <cstring>

namespace {

// Writes the text as UTF-16 into `units` units, at most units - 1 of them
// text, zero-terminated; a surrogate pair that does not fit is left out whole.
void PutUtf16(char16_t* out, size_t units, const std::wstring& text) {
  // The count of units written stays at or below units - 1, which leaves room for the terminator;
  // units must be at least 1, since 0 would wrap around in the subtraction.
  size_t n = 0;
  for (wchar_t wc : text) {
    const uint32_t cp = static_cast<uint32_t>(wc);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      if (n + 2 > units - 1) break;
      // For 0x1F600 the offset is 0xF600: its upper bits give 0x3D and so 0xD83D, its lower ten
      // bits give 0x200 and so 0xDE00.
      out[n++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      if (n + 1 > units - 1) break;
      // A value above 0x10FFFF has no UTF-16 form and becomes the replacement character U+FFFD.
      out[n++] = static_cast<char16_t>(cp <= 0xFFFF ? cp : 0xFFFD);
    }
  }
  out[n] = u'\0';
}

}  // namespace

const char* PlxControlCodeName(uint32_t code) {
  switch (code) {
    case IOCTL_PLX_SET_INTERFACE_VERSION: return "IOCTL_PLX_SET_INTERFACE_VERSION";
    case IOCTL_PLX_CREATE_FILTER: return "IOCTL_PLX_CREATE_FILTER";
    case IOCTL_PLX_REGISTER_NOTIFICATION: return "IOCTL_PLX_REGISTER_NOTIFICATION";
    case IOCTL_PLX_UNREGISTER_NOTIFICATION: return "IOCTL_PLX_UNREGISTER_NOTIFICATION";
    case IOCTL_PLX_WAIT_NOTIFICATION: return "IOCTL_PLX_WAIT_NOTIFICATION";
    case IOCTL_PLX_WRITE_DATA: return "IOCTL_PLX_WRITE_DATA";
    case IOCTL_PLX_READ_DATA: return "IOCTL_PLX_READ_DATA";
    case IOCTL_PLX_ENABLE_DATA_PATH: return "IOCTL_PLX_ENABLE_DATA_PATH";
    case IOCTL_PLX_DISABLE_DATA_PATH: return "IOCTL_PLX_DISABLE_DATA_PATH";
    case IOCTL_PLX_ABORT_DATA_PATH: return "IOCTL_PLX_ABORT_DATA_PATH";
    case IOCTL_PLX_GET_FILTER_STATE: return "IOCTL_PLX_GET_FILTER_STATE";
    case IOCTL_PLX_GET_STREAM_STATE: return "IOCTL_PLX_GET_STREAM_STATE";
    default: return "unknown";
  }
}

const char* PlxStreamStateName(uint32_t state) {
  // The enum has a fixed underlying type, so casting a number outside 1 to 6 is well defined; it
  // matches no case and reaches the return below.
  switch (static_cast<PlxStreamState>(state)) {
    case PlxStreamState::FilterCreated: return "PlxStreamState::FilterCreated";
    case PlxStreamState::StreamCreated: return "PlxStreamState::StreamCreated";
    case PlxStreamState::BufferAllocated: return "PlxStreamState::BufferAllocated";
    case PlxStreamState::Acquired: return "PlxStreamState::Acquired";
    case PlxStreamState::Streaming: return "PlxStreamState::Streaming";
    case PlxStreamState::Paused: return "PlxStreamState::Paused";
  }
  return "unknown";
}

void PlxAddSampleRate(PlxFilterDescriptor* descriptor, uint32_t rate) {
  const uint32_t count = descriptor->sampleRateCount;
  // A full list of 32 drops the rate without telling the caller; the test also keeps the write
  // below inside the array.
  if (count >= PlxFilterDescriptor::kMaxSampleRates) return;
  for (uint32_t i = 0; i < count; ++i)
    if (descriptor->sampleRates[i] == rate) return;
  descriptor->sampleRates[count] = rate;
  descriptor->sampleRateCount = count + 1;
}

uint32_t PlxChannelMaskOf(const WAVEFORMATEX* format) {
  if (format == nullptr || format->wFormatTag != WAVE_FORMAT_EXTENSIBLE ||
      format->cbSize < 22)  // the extensible part
    return 0;
  // The cast is valid only after the size test above: the extensible structure has 22 bytes more
  // than WAVEFORMATEX, and a smaller cbSize would mean reading past the caller's data.
  const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
  if (ext->SubFormat == KSDATAFORMAT_SUBTYPE_PCM || ext->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
    return ext->dwChannelMask;
  return 0;
}

PlxFilterDescriptor PlxMakeFilterDescriptor(uint32_t direction, uint32_t sampleRate, uint32_t channels,
                                            uint32_t channelMask, const GUID& nodeType, const std::wstring& deviceName,
                                            const std::wstring& friendlyName) {
  PlxFilterDescriptor d;
  // Must come first: PlxAddSampleRate reads the count, which has to be 0 for the rate to land in
  // slot 0. It also clears the 31 unused rates, the name tails and the reserved field, so no stack
  // contents reach the driver.
  std::memset(&d, 0, sizeof d);
  d.direction = direction;
  d.formatKind = PLX_FORMAT_KIND;
  d.bytesPerSample = PLX_BYTES_PER_SAMPLE;
  PlxAddSampleRate(&d, sampleRate);
  d.sampleRate = sampleRate;
  d.channels = channels;
  d.channelMask = channelMask;
  d.nodeType = nodeType;
  PutUtf16(d.deviceName, PlxFilterDescriptor::kDeviceNameUnits, deviceName);
  PutUtf16(d.friendlyName, PlxFilterDescriptor::kFriendlyNameUnits, friendlyName);
  return d;
}

PlxFilterDescriptor PlxMakeCaptureFilterDescriptor(uint32_t channelMask) {
  // The rate and channel count are fixed here, so only the mask varies; the render filter takes
  // all three from its caller.
  return PlxMakeFilterDescriptor(PLX_DIRECTION_CAPTURE, 16000, 1, channelMask, KSNODETYPE_MICROPHONE,
                                 PLX_CAPTURE_DEVICE_NAME, PLX_CAPTURE_FRIENDLY_NAME);
}

PlxFilterDescriptor PlxMakeRenderFilterDescriptor(uint32_t sampleRate, uint32_t channels, uint32_t channelMask) {
  return PlxMakeFilterDescriptor(PLX_DIRECTION_RENDER, sampleRate, channels, channelMask, KSNODETYPE_LINE_CONNECTOR,
                                 PLX_RENDER_DEVICE_NAME, PLX_RENDER_FRIENDLY_NAME);
}
