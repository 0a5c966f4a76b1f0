/*
 * Pins the wire format of the streaming requests by comparing their serialized output with byte
 * strings built by hand. Bytes supplies tags, varint lengths and short text, FloatBytes the packed
 * floats, and the two joined form the expected message. Comparing raw bytes makes a changed field
 * number, order or default fail here even if the message would still parse.
 */
#include "streaming/StreamingMessages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using quorvel_streamer::BuildAudioRequest;
using quorvel_streamer::BuildControlRequest;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string FloatBytes(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    uint32_t bits;
    // Copying the bits avoids reading a float through an integer pointer. The shifts then emit the
    // lowest byte first whatever the host's byte order: 1.0f is 0x3F800000 and becomes 00 00 80
    // 3F.
    std::memcpy(&bits, &values[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);  // little-endian
  }
  return out;
}

TEST(StreamingMessagesTest, AudioRequestOf320SamplesIsExactly1286Bytes) {
  std::vector<float> frame(320);
  for (int i = 0; i < 320; ++i) frame[i] = static_cast<float>(i - 160) / 160.0f;
  // Lengths are varints with the low seven bits first: 1283 = 10 * 128 + 3 gives 0x83 0x0A, and
  // 1280 gives 0x80 0x0A. Each header takes three bytes, so 1280 + 3 + 3 = 1286.
  const std::string wire = BuildAudioRequest(quorvel_streamer::FrameView(frame.data(), 320)).SerializeAsString();
  // Field 2 of the request, length 1283, around field 1 of the chunk, length 1280.
  const std::string expected = Bytes({0x12, 0x83, 0x0A, 0x0A, 0x80, 0x0A}) + FloatBytes(frame);
  ASSERT_EQ(wire.size(), 1286u);
  EXPECT_EQ(wire, expected);
}

TEST(StreamingMessagesTest, ControlRequestBytes) {
  struct Case {
    const char* name;
    std::string model;
    int delay;
    std::string expected;
  };
  const Case cases[] = {
      {"model and delay", "m1", 40,
       Bytes({0x0A, 0x15,                                      // control, 21 bytes
              0x0A, 0x06, 0x12, 0x02, 'm', '1', 0x18, 0x28,    // triton: model "m1", delay 40, no address
              0x1A, 0x06, 0x08, 0x14, 0x10, 0x08, 0x18, 0x01,  // agc: 20, 8, limiter on
              0x22, 0x03, 0x08, 0xF4, 0x03})},                 // vad: 500 ms
      // Every sub-message is on the wire even when it holds only defaults.
      {"empty triton", "", 0,
       Bytes({0x0A, 0x0F, 0x0A, 0x00, 0x1A, 0x06, 0x08, 0x14, 0x10, 0x08, 0x18, 0x01, 0x22, 0x03, 0x08, 0xF4,
              0x03})},
  };
  for (const Case& c : cases) {
    // The agc and vad values come from the builder, since a case passes only model, delay and an
    // empty embedding. The sub-messages take 8 + 8 + 5 = 21 bytes in the first case and 2 + 8 + 5
    // = 15 in the second.
    EXPECT_EQ(BuildControlRequest(c.model, c.delay, {}).SerializeAsString(), c.expected) << c.name;
  }
}

TEST(StreamingMessagesTest, SpeakerEmbeddingIsPackedUnderField4OfTriton) {
  std::vector<float> embedding(192);
  // Distinct values make a swapped or dropped float visible.
  for (int i = 0; i < 192; ++i) embedding[i] = 0.5f + static_cast<float>(i);
  const quorvel::AudioStreamingRequest request = BuildControlRequest("m", 0, embedding);
  const std::string triton = request.control().triton().SerializeAsString();
  // model "m", then field 4 packed: tag 0x22, length 768 (0x80 0x06), the floats.
  EXPECT_EQ(triton, Bytes({0x12, 0x01, 'm', 0x22, 0x80, 0x06}) + FloatBytes(embedding));
  EXPECT_TRUE(request.control().triton().server_address().empty());
}

}  // namespace
