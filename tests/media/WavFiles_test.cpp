/*
 * Checks saving recordings as 32-bit float WAV files and loading WAV data from files, pipes,
 * memory and built-in resources. WavBytes puts together input byte by byte, which lets a test
 * declare sizes or formats that do not fit the data; the fixture writes such bytes into a folder
 * of its own and collects log lines, because a refusal is told apart by its message. Recorder
 * tests follow one order: Start, Append, recording set to false, then Save. Tests that run several
 * cases clear the collected lines first, or an earlier message could satisfy a later check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/WavPlayer.h"
#include "media/WavRecorder.h"
#include "platform/logging/QuorvelLogging.h"
#include "tests/core/FileSizeLimit.h"

namespace fs = std::filesystem;

namespace {

// Builds WAV bytes chunk by chunk.
struct WavBytes {
  // The building calls return a reference to the same object, so chains work on a temporary. That
  // temporary dies at the end of the full expression, so b has to be copied or used within it.
  std::vector<uint8_t> b;
  WavBytes& Text(const char* t) {
    b.insert(b.end(), t, t + std::strlen(t));
    return *this;
  }
  // Low byte first, as WAV stores its numbers; U32 does the same for four bytes.
  WavBytes& U16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  WavBytes& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Copies the bit pattern through memcpy, so the float is stored exactly and not converted to a
  // whole number.
  WavBytes& F32(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return U32(v);
  }
  // The RIFF size is left at 0. Files built this way still load, so these tests also show that the
  // player does not depend on that field.
  WavBytes& Riff() { return Text("RIFF").U32(0).Text("WAVE"); }
  // A size above 16 appends zero bytes as an extension, so 18 adds two. A size below 16 would
  // still write all 16 bytes, which is why the short-chunk case builds its chunk by hand.
  WavBytes& Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t size = 16) {
    Text("fmt ").U32(size).U16(tag).U16(channels).U32(rate).U32(rate * bits / 8).U16(bits / 8).U16(bits);
    for (uint32_t i = 16; i < size; ++i) b.push_back(0);
    return *this;
  }
  // Writes the chunk header only; the samples are added by the caller, and the declared size may
  // be larger than what follows.
  WavBytes& Data(uint32_t size) { return Text("data").U32(size); }
};

class WavTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes that run at the same time apart. The
  // hook captures this fixture, so it must not run once the fixture is gone.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("wavtest_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    logging_standin::Reset();
    logging_standin::SetCaptureHook([this](uint32_t level, const std::string& text) { lines.emplace_back(level, text); });
  }
  void TearDown() override {
    logging_standin::Reset();
    fs::remove_all(dir);
  }
  // The temporary stream is destroyed at the end of its statement, so the bytes are flushed and
  // the file is closed before the path is returned. An existing file of that name is replaced.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Looks for the whole text and the exact level, among the lines captured since the last clear.
  bool Logged(uint32_t level, const std::string& text) {
    for (const auto& l : lines)
      if (l.first == level && l.second == text) return true;
    return false;
  }
  fs::path dir;
  std::vector<std::pair<uint32_t, std::string>> lines;
};

// Needs at + 3 to lie inside b. The top byte is widened before its shift, because a byte of 0x80
// or more shifted by 24 does not fit a signed int.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The limit is 3 seconds, 48000 samples: one fewer is skipped, and Save still returns true
// although no file appears. Without skipShort even an empty recording gives a file, made of the
// header alone. File size is 44 + 4 per sample, so 10 samples give 84.
TEST_F(WavTest, SaveWritesHeaderOrSkipsShortRecordings) {
  struct Case {
    size_t samples;
    bool skipShort;
    bool fileWritten;
    uintmax_t fileSize;
  };
  for (const Case c : {Case{47999, true, false, 0}, Case{48000, true, true, 192044}, Case{0, false, true, 44},
                       Case{10, false, true, 84}}) {
    lines.clear();
    WavRecorder rec;
    rec.Start();
    rec.Append(std::vector<float>(c.samples, 0.25f));
    rec.recording = false;
    const std::string path = (dir / ("rec" + std::to_string(c.samples) + ".wav")).string();
    EXPECT_TRUE(rec.Save(path, c.skipShort)) << c.samples;
    ASSERT_EQ(fs::exists(path), c.fileWritten) << c.samples;
    if (!c.fileWritten) {
      EXPECT_TRUE(Logged(2, "Audio segments less than 3 seconds in length are not dumped to a WAV file"));
      continue;
    }
    EXPECT_EQ(fs::file_size(path), c.fileSize);
    const auto bytes = ReadAll(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    // Counts what follows the first 8 bytes: 44 - 8 = 36 of header plus the samples.
    EXPECT_EQ(Le32(bytes, 4), c.samples * 4 + 36);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(Le32(bytes, 16), 16u);
    // Format tag 3 is IEEE float, which goes with the 32 bits per sample checked below.
    EXPECT_EQ(bytes[20] | (bytes[21] << 8), 3);
    EXPECT_EQ(bytes[22] | (bytes[23] << 8), 1);
    EXPECT_EQ(Le32(bytes, 24), 16000u);
    // Bytes per second: 16000 samples of 4 bytes each.
    EXPECT_EQ(Le32(bytes, 28), 64000u);
    EXPECT_EQ(bytes[32] | (bytes[33] << 8), 4);
    EXPECT_EQ(bytes[34] | (bytes[35] << 8), 32);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(Le32(bytes, 40), c.samples * 4);
  }
}

TEST_F(WavTest, SaveRefusesWhileRecordingAndOnBadPath) {
  WavRecorder rec;
  rec.Start();
  rec.Append({0.1f, 0.2f});
  const std::string path = (dir / "busy.wav").string();
  EXPECT_FALSE(rec.Save(path, false));
  EXPECT_TRUE(Logged(3, "Cannot save audio while recording is in progress"));
  EXPECT_FALSE(fs::exists(path));
  // The refused Save left the recorded samples in place.
  EXPECT_EQ(rec.SampleCount(), 2u);

  rec.recording = false;
  rec.Append({0.3f});  // ignored once recording is off
  EXPECT_EQ(rec.SampleCount(), 2u);
  // Save does not create missing folders.
  EXPECT_FALSE(rec.Save((dir / "no_such_dir" / "x.wav").string(), false));
  EXPECT_TRUE(Logged(3, "Failed to open file for writing"));
}

// A save that cannot complete (the disk fills before the header is written,
// or half-way through the samples) reports failure and leaves the file it was
// to replace as it was, with nothing else beside it.
TEST_F(WavTest, FailedSaveLeavesThePreviousFile) {
  struct Case {
    const char* what;
    // The complete file would take 64044 bytes, so 0 stops the very first byte and 20000 stops it
    // among the samples.
    rlim_t limit;  // bytes a file may hold
  };
  const std::vector<uint8_t> previous = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  for (const Case& c : {Case{"full before the header", 0}, Case{"full mid-samples", 20000}}) {
    SCOPED_TRACE(c.what);
    lines.clear();
    const fs::path folder = dir / c.what;
    fs::create_directories(folder);
    const std::string path = Write(std::string(c.what) + "/recording.wav", previous);
    WavRecorder rec;
    rec.Start();
    rec.Append(std::vector<float>(16000, 0.5f));  // 64 kB of samples
    rec.recording = false;
    bool saved = true;
    {
      // Lives only in this block, so the second Save of the same recorder below has room again.
      FileSizeLimit full(c.limit);
      saved = rec.Save(path, false);
    }
    EXPECT_FALSE(saved);
    EXPECT_TRUE(Logged(3, "Failed to write WAV file"));
    EXPECT_EQ(ReadAll(path), previous);
    // One entry means the earlier file alone: a temporary file left behind by the failed Save
    // would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    // The same recording saves once there is room.
    ASSERT_TRUE(rec.Save(path, false));
    EXPECT_EQ(fs::file_size(path), 44u + 64000u);
  }
}

// Recordings hold the user's voice: only the owner may read them, whatever
// the umask, also where an earlier file of that name was readable by others.
TEST_F(WavTest, SavedFilesAreForTheOwnerOnly) {
  const std::string fresh = (dir / "fresh.wav").string();
  const std::string replaced = Write("replaced.wav", {1, 2, 3});
  // Makes the earlier file readable by others, so the check below shows that replacing it does not
  // carry the old mode over.
  ASSERT_EQ(chmod(replaced.c_str(), 0644), 0);
  WavRecorder rec;
  rec.Start();
  rec.Append(std::vector<float>(100, 0.25f));
  rec.recording = false;
  // A umask of 022 would let a file created with the usual mode come out as 0644, so 0600 has to
  // come from Save itself. The mask belongs to the whole process and is put back before the first
  // ASSERT that could return.
  const mode_t oldMask = umask(022);
  const bool savedFresh = rec.Save(fresh, false);
  const bool savedReplaced = rec.Save(replaced, false);
  umask(oldMask);
  ASSERT_TRUE(savedFresh && savedReplaced);
  for (const std::string& path : {fresh, replaced}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    EXPECT_EQ(fs::file_size(path), 44u + 400u) << path;
  }
}

TEST_F(WavTest, SaveThenLoadFileRoundTrip) {
  std::vector<float> samples;
  // Runs from -1.0 to 0.99 in steps of 0.01, five times over.
  for (int i = 0; i < 1000; ++i) samples.push_back(static_cast<float>(i % 200 - 100) / 100.0f);
  samples.push_back(1.5f);  // floats are stored unchanged, even out of range
  WavRecorder rec;
  rec.Start();
  rec.Append(samples);
  rec.recording = false;
  const std::string path = (dir / "round.wav").string();
  ASSERT_TRUE(rec.Save(path, false));

  WavPlayer player;
  ASSERT_TRUE(player.LoadFile(path));
  EXPECT_EQ(player.Samples(), samples);
  EXPECT_EQ(player.mSampleRate, 16000u);
  EXPECT_EQ(player.mChannels, 1);
  EXPECT_EQ(player.mBitsPerSample, 32);
}

TEST_F(WavTest, LoadFileRefusesMalformedData) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // The chunks have to come in strict order: fmt right after WAVE and data right after fmt, so a
  // LIST or fact chunk in between is refused. Bit depth is tied to the tag, as 32 bits pass with
  // tag 3 but not with tag 1.
  const std::vector<Case> cases = {
      {"not riff", WavBytes().Text("RIFX").U32(0).Text("WAVE").b, "File is not a valid WAV file"},
      {"not wave", WavBytes().Text("RIFF").U32(0).Text("AVI ").b, "File is not a valid WAV file"},
      {"truncated header", WavBytes().Text("RIF").b, "File is not a valid WAV file"},
      {"list before fmt", WavBytes().Riff().Text("LIST").U32(4).Text("INFO").Fmt(1, 1, 16000, 16).Data(0).b,
       "Missing 'fmt' header in WAV file."},
      {"fmt chunk too short", WavBytes().Riff().Text("fmt ").U32(14).U16(1).U16(1).U32(16000).U32(32000).U16(2).Data(0).b,
       "Missing 'fmt' header in WAV file."},
      {"adpcm", WavBytes().Riff().Fmt(2, 1, 16000, 16).Data(0).b, "WAV file must be PCM or Float."},
      {"stereo", WavBytes().Riff().Fmt(1, 2, 16000, 16).Data(0).b, "WAV file is not mono"},
      {"44.1 kHz", WavBytes().Riff().Fmt(1, 1, 44100, 16).Data(0).b, "WAV file sample rate must be 16000 Hz."},
      {"8-bit", WavBytes().Riff().Fmt(1, 1, 16000, 8).Data(0).b, "WAV file must be either 16-bit or 32-bit float."},
      {"32-bit pcm", WavBytes().Riff().Fmt(1, 1, 16000, 32).Data(0).b, "WAV file must be either 16-bit or 32-bit float."},
      {"fact before data", WavBytes().Riff().Fmt(3, 1, 16000, 32).Text("fact").U32(4).U32(0).Data(0).b,
       "Missing 'data' header in WAV file."},
      {"ends after fmt", WavBytes().Riff().Fmt(1, 1, 16000, 16).b, "Missing 'data' header in WAV file."},
  };
  for (const auto& c : cases) {
    lines.clear();
    WavPlayer player;
    // Loads one sample first, so the compare below shows that a refused LoadFile leaves earlier
    // samples untouched. Both temporaries live until the call has returned, so the pointer stays
    // valid.
    ASSERT_TRUE(player.LoadMemory(WavBytes().Riff().Fmt(1, 1, 16000, 16).Data(2).U16(7).b.data(),
                                  WavBytes().Riff().Fmt(1, 1, 16000, 16).Data(2).U16(7).b.size()));
    const auto before = player.Samples();
    EXPECT_FALSE(player.LoadFile(Write("bad.wav", c.bytes))) << c.what;
    EXPECT_EQ(player.Samples(), before) << c.what;
    EXPECT_TRUE(Logged(3, c.message)) << c.what << ": " << (lines.empty() ? "" : lines.back().second);
  }
  lines.clear();
  WavPlayer player;
  EXPECT_FALSE(player.LoadFile((dir / "missing.wav").string()));
  EXPECT_TRUE(Logged(3, "Failed to open wav file"));
}

// LoadMemory reports the same refusals in other words than LoadFile. Several inputs stop right
// after the fmt chunk and yet get the message about the format, so the format is checked before
// the data chunk is looked for.
TEST_F(WavTest, MemoryDataUsesResourceTexts) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {WavBytes().Text("JUNK").b, "Resource is not a valid WAV file"},
      {WavBytes().Riff().Text("LIST").b, "Missing 'fmt' header in WAV resource"},
      {WavBytes().Riff().Fmt(6, 1, 16000, 16).b, "WAV resource must be PCM or Float"},
      {WavBytes().Riff().Fmt(1, 2, 16000, 16).b, "WAV resource is not mono"},
      {WavBytes().Riff().Fmt(1, 1, 48000, 16).b, "WAV resource sample rate must be 16000 Hz"},
      {WavBytes().Riff().Fmt(1, 1, 16000, 24).b, "WAV resource must be either 16-bit or 32-bit float"},
      {WavBytes().Riff().Fmt(1, 1, 16000, 16).Text("LIST").b, "Missing 'data' header in WAV resource"},
  };
  for (const auto& c : cases) {
    lines.clear();
    WavPlayer player;
    EXPECT_FALSE(player.LoadMemory(c.bytes.data(), c.bytes.size()));
    EXPECT_TRUE(Logged(3, c.message)) << c.message;
  }
}

TEST_F(WavTest, SampleConversionAndLayouts) {
  // 16-bit PCM: value / 32768.
  {
    WavPlayer p;
    // 0x8000 is -32768 as a signed value and gives exactly -1.0, while 32767 gives 0.999969, just
    // below 1.
    ASSERT_TRUE(p.LoadFile(Write("pcm.wav", WavBytes().Riff().Fmt(1, 1, 16000, 16).Data(8).U16(0x8000).U16(32767).U16(0).U16(16384).b)));
    ASSERT_EQ(p.Samples().size(), 4u);
    EXPECT_EQ(p.Samples()[0], -1.0f);
    EXPECT_NEAR(p.Samples()[1], 0.999969f, 1e-6);
    EXPECT_EQ(p.Samples()[2], 0.0f);
    EXPECT_EQ(p.Samples()[3], 0.5f);
    EXPECT_EQ(p.mBitsPerSample, 16);
  }
  // A format chunk of 18 bytes is skipped past; chunks after the data are ignored;
  // a trailing partial sample is ignored.
  {
    WavPlayer p;
    // Data declares 9 bytes: two floats take 8 and the x is the odd one, too short for a third
    // sample.
    ASSERT_TRUE(p.LoadFile(Write("ext.wav", WavBytes().Riff().Fmt(3, 1, 16000, 32, 18).Data(9).F32(0.5f).F32(-0.25f).Text("x").Text("id3 ").U32(0).b)));
    EXPECT_EQ(p.Samples(), (std::vector<float>{0.5f, -0.25f}));
  }
  // A short file: the missing samples read as zeros.
  {
    WavPlayer p;
    // Declares 20 bytes, which is 10 samples, but holds 2, so 8 zeros are added.
    ASSERT_TRUE(p.LoadFile(Write("short.wav", WavBytes().Riff().Fmt(1, 1, 16000, 16).Data(20).U16(16384).U16(16384).b)));
    EXPECT_EQ(p.Samples(), (std::vector<float>{0.5f, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(WavTest, DeclaredSizeBeyondTheDataIsBounded) {
  // A header declaring 4 GiB of samples with only 3 present: the padding stops
  // one second after the data, in memory and from a file.
  const auto bytes = WavBytes().Riff().Fmt(1, 1, 16000, 16).Data(0xFFFFFFFFu).U16(1).U16(2).U16(3).b;
  WavPlayer fromMemory;
  ASSERT_TRUE(fromMemory.LoadMemory(bytes.data(), bytes.size()));
  // The header asks for 0xFFFFFFFF / 2 samples, about 2.1 billion, which as floats would need over
  // 8 GB. The padding limit is what keeps the allocation small.
  EXPECT_EQ(fromMemory.Samples().size(), 3 + WavPlayer::kMaxPaddingSamples);
  WavPlayer fromFile;
  ASSERT_TRUE(fromFile.LoadFile(Write("huge.wav", bytes)));
  EXPECT_EQ(fromFile.Samples(), fromMemory.Samples());
  EXPECT_EQ(fromFile.Samples()[2], 3.0f / 32768.0f);
  EXPECT_EQ(fromFile.Samples().back(), 0.0f);
}

// A file that cannot tell its size (a named pipe, standard input) is read
// until it ends: it loads the samples it carries, as the same bytes do from a
// regular file, and not silence.
TEST_F(WavTest, DataFromAPipeLoadsLikeFromAFile) {
  struct Case {
    const char* what;
    uint32_t declaredBytes;
  };
  for (const Case c : {Case{"sizes in the header", 4000}, Case{"streaming header", 0xFFFFFFFFu}}) {
    SCOPED_TRACE(c.what);
    WavBytes w;
    // 4000 is the true size, 1000 floats of 4 bytes. The other value claims far more, and both
    // sources then have to end up with the same padding.
    w.Riff().Fmt(3, 1, 16000, 32).Data(c.declaredBytes);
    for (int i = 0; i < 1000; ++i) w.F32(static_cast<float>(i + 1) / 1000.0f);
    // Small enough for one write into the pipe: the writer never waits for the reader.
    ASSERT_LT(w.b.size(), static_cast<size_t>(PIPE_BUF));

    WavPlayer fromFile;
    ASSERT_TRUE(fromFile.LoadFile(Write("regular.wav", w.b)));
    ASSERT_EQ(fromFile.Samples()[999], 1.0f);

    const std::string fifo = (dir / "pipe.wav").string();
    // Fails if the path exists, so each pass removes the pipe at its end. Opening it for writing
    // blocks until LoadFile opens it for reading, hence the thread. The 44 + 4000 bytes fit one
    // write where PIPE_BUF is 4096, as on Linux.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for the reader
      if (fd < 0) return;
      EXPECT_EQ(::write(fd, w.b.data(), w.b.size()), static_cast<ssize_t>(w.b.size()));
      ::close(fd);
    });
    WavPlayer fromPipe;
    const bool loaded = fromPipe.LoadFile(fifo);
    // Joined before the result is checked, since destroying a thread that is still joinable ends
    // the process.
    writer.join();
    fs::remove(fifo);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(fromPipe.Samples(), fromFile.Samples());
  }
}

// Read copies what is left and fills the rest of the block with zeros. Looping does not wrap
// inside a block: from 400 of 500 it copies 100, pads 220 and goes back to 0 for the next call.
// Without loop the position stays at the end and Read returns true, also when the block ends
// exactly there, as 180 + 320 does.
TEST_F(WavTest, ReadHandsOutBlocksAndLoops) {
  struct Case {
    size_t held;
    size_t position;
    size_t count;
    bool loop;
    size_t copied;
    bool atEnd;
    size_t positionAfter;
  };
  for (const Case c : {Case{500, 400, 320, true, 100, false, 0}, Case{500, 400, 320, false, 100, true, 500},
                       Case{500, 0, 320, false, 320, false, 320}, Case{500, 180, 320, false, 320, true, 500},
                       Case{500, 500, 320, false, 0, true, 500}, Case{0, 0, 320, true, 0, false, 0}}) {
    WavPlayer p;
    // Sample i holds the value i + 1, so copied samples can be checked.
    WavBytes w;
    w.Riff().Fmt(1, 1, 16000, 16).Data(static_cast<uint32_t>(2 * c.held));
    for (size_t i = 0; i < c.held; ++i) w.U16(static_cast<uint16_t>(i + 1));
    ASSERT_TRUE(p.LoadMemory(w.b.data(), w.b.size()));
    p.mPosition = c.position;
    std::vector<float> out(c.count, 9.0f);
    EXPECT_EQ(p.Read(out.data(), c.count, c.loop), c.atEnd) << c.held << "/" << c.position;
    for (size_t i = 0; i < c.count; ++i) {
      // With position 400 the first sample must be 401 / 32768; past the copied part the 9.0
      // filler must have become 0.
      const float expected = i < c.copied ? static_cast<float>(c.position + i + 1) / 32768.0f : 0.0f;
      ASSERT_EQ(out[i], expected) << "sample " << i;
    }
    EXPECT_EQ(p.mPosition, c.positionAfter);
  }
  WavPlayer p;
  // A null output returns true even with loop set, whereas the empty player in the table returns
  // false for a real block.
  EXPECT_TRUE(p.Read(nullptr, 320, true));
}

// LoadFile adds to the samples already held, so two loads of 2 give 4. LoadResource replaces them
// and rewinds, which the position of 3 set beforehand makes visible.
TEST_F(WavTest, LoadFileAppendsAndLoadResourceEmpties) {
  const std::string path = Write("two.wav", WavBytes().Riff().Fmt(1, 1, 16000, 16).Data(4).U16(1).U16(2).b);
  WavPlayer p;
  ASSERT_TRUE(p.LoadFile(path));
  ASSERT_TRUE(p.LoadFile(path));
  EXPECT_EQ(p.Samples().size(), 4u);
  p.mPosition = 3;
  ASSERT_TRUE(p.LoadResource(104));
  EXPECT_EQ(p.Samples().size(), 77938u);
  EXPECT_EQ(p.mPosition, 0u);

  lines.clear();
  // An unknown id still clears the samples and the format, unlike a refused LoadFile, which keeps
  // them.
  EXPECT_FALSE(p.LoadResource(999));
  EXPECT_TRUE(p.Samples().empty());
  EXPECT_EQ(p.mSampleRate, 0u);
  EXPECT_TRUE(Logged(3, "Failed to find WAV resource"));
}

TEST_F(WavTest, BuiltInSoundsLoadByResourceId) {
  struct Case {
    int id;
    // Tied to the built-in sounds themselves: replacing one means a new count here, and for 104
    // also in the test above.
    size_t samples;
  };
  for (const Case c : {Case{103, 85252}, Case{104, 77938}, Case{105, 80000}, Case{106, 80296}}) {
    WavPlayer p;
    ASSERT_TRUE(p.LoadResource(c.id)) << c.id;
    EXPECT_EQ(p.Samples().size(), c.samples) << c.id;
    EXPECT_EQ(p.mSampleRate, 16000u);
    EXPECT_EQ(p.mChannels, 1);
    EXPECT_EQ(p.mBitsPerSample, 16);
    // Not silence, and within range.
    float peak = 0;
    // The upper bound includes 1.0, because a 16-bit sample of -32768 becomes exactly -1.0.
    for (float s : p.Samples()) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 0.01f) << c.id;
    EXPECT_LE(peak, 1.0f) << c.id;
  }
}

}  // namespace
