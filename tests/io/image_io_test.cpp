/*
 * Checks loadImage against small files of the PNG, JPEG and Netpbm families, then writePng,
 * writeAtomically and StagedFiles against what they leave in a folder. The helpers at the top
 * build file contents as strings in memory, with libpng, libjpeg or by hand, and the fixture
 * writes them to a temporary folder of its own. Tables of good and bad contents feed two
 * parameterised tests that compare pixels or the text of a FileError. The writing tests list the
 * folder afterwards, so a temporary file left behind is seen.
 */
#include "io/image_io.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace trl::tools {
namespace {

namespace fs = std::filesystem;

// Fixture files are written with the codec libraries themselves (or by hand
// for the text-simple Netpbm headers).

void appendToString(png_structp png, png_bytep data, png_size_t length) {
  // The io pointer is the std::string that pngBytes hands to png_set_write_fn. libpng delivers the
  // file in pieces, so each call must append.
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

struct PngLayout {
  int width, height, colorType, bitDepth;
  std::vector<int> samples;  // interleaved, one int per sample (palette: indices)
  std::vector<png_color> palette = {};
  bool interlaced = false;
};

std::string pngBytes(const PngLayout& layout) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendToString, nullptr);
  png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colorType,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout.palette.empty())
    png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
  png_write_info(png, info);
  // Samples arrive one to a byte even at depths below 8. Packing makes libpng squeeze them, so the
  // 1-bit row {1, 0, 1} goes in as three bytes.
  if (layout.bitDepth < 8) png_set_packing(png);
  // The samples per row follow from the total, so the channel count need not be given: 4 samples
  // in a 2 x 1 grey-alpha image make 4 per row. The samples must fill whole rows.
  const int perRow = static_cast<int>(layout.samples.size()) / layout.height;
  std::vector<png_byte> bytes;
  for (int s : layout.samples) {
    // PNG stores 16-bit samples with the high byte first: 32768 becomes 0x80, 0x00.
    if (layout.bitDepth == 16) bytes.push_back(static_cast<png_byte>(s >> 8));
    bytes.push_back(static_cast<png_byte>(s & 0xFF));
  }
  const int rowBytes = perRow * (layout.bitDepth == 16 ? 2 : 1);
  std::vector<png_bytep> rows;
  for (int y = 0; y < layout.height; ++y) rows.push_back(bytes.data() + y * rowBytes);
  // png_write_image runs the interlace passes itself, so the same full rows serve both layouts.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string jpegBytes(int width, int height, int components, const std::vector<int>& samples) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the memory itself and may replace it as the file grows.
  // buffer and size are final after jpeg_finish_compress, and the memory is then the caller's to
  // free.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  // The defaults depend on in_color_space, so it must be set first.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * components);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (std::size_t i = 0; i < row.size(); ++i)
      row[i] = static_cast<JSAMPLE>(samples[cinfo.next_scanline * row.size() + i]);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A PNG chunk is the data length, the type, the data and a CRC, with both numbers in big-endian
// order. The length counts the data alone while the CRC covers type and data: 13 bytes of IHDR
// data give 0, 0, 0, 13.
std::string pngChunk(const std::string& type, const std::string& data) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>(data.size() >> shift));
  const std::string body = type + data;
  const std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
  out += body;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(crc >> shift));
  return out;
}

// A small PNG whose header claims the given extents, followed by the start of
// its image data.
std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>(v >> shift));
  ihdr += bytes({8, 2, 0, 0, 0});
  // The chunks carry correct CRCs, so the header is refused for its extents and not for a
  // checksum. At 60000 x 60000 with three bytes a pixel the raster would take 10.8 GB.
  return bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}) + pngChunk("IHDR", ihdr) +
         pngChunk("IDAT", bytes({0x78, 0x9C, 0x63, 0x00, 0x00}));
}

// Samples (x * 20 + y, 3 * x, 255 - y): varied enough for the codecs to
// work on real data.
std::vector<int> rgbPattern(int width, int height) {
  // Samples go row by row with three per pixel, the order pngBytes and jpegBytes expect. Values
  // wrap to stay in a byte: x = 15, y = 0 gives 300 % 256 = 44.
  std::vector<int> samples;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int v : {(x * 20 + y) % 256, (3 * x) % 256, 255 - y % 256}) samples.push_back(v);
  return samples;
}

class ImageFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, so it needs a writable string, and the folder name is
    // known after the call.
    std::string pattern = (fs::temp_directory_path() / "trell-image-io-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (folder / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Hidden files are included, so a temporary left behind shows up. Sorting is needed because
  // directory order is unspecified.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder;
};

struct GoodCase {
  const char* name;
  std::string content;
  int width, height;
  std::vector<float> rgb;  // expected, pixel by pixel in row order
  // Zero demands exact equality; the JPEG cases need more because the coding is lossy.
  float tolerance = 0;
};
// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const GoodCase& c, std::ostream* os) {
  *os << c.name;
}

template <class T>
std::vector<T> repeat(int count, std::initializer_list<T> values) {
  std::vector<T> out;
  for (int i = 0; i < count; ++i) out.insert(out.end(), values);
  return out;
}

// About 127.502: 16-bit samples are scaled to floats and not rounded to a byte. The comparison is
// exact, so the loader has to arrive at the same float.
const float k16BitHalf = static_cast<float>(32768 * 255.0 / 65535);

std::vector<GoodCase> goodCases() {
  // Wider samples are scaled by 255 / maximum. For 16 bits that is 1 / 257, so 257, 514 and 771
  // give 1, 2 and 3; a maxval of 1000 turns 500 into 127.5. Palette samples are indices, so {1, 0}
  // gives the second colour first. For CMYK, 200 * 128 / 255 is about 100. Grey is repeated in
  // three channels, and alpha is dropped without blending: the pixel with alpha 0 keeps its 10.
  std::vector<GoodCase> cases = {
      {"PngGrey8",
       pngBytes({2, 1, PNG_COLOR_TYPE_GRAY, 8, {10, 200}}),
       2,
       1,
       {10, 10, 10, 200, 200, 200}},
      {"PngGreyAlphaDropsAlpha",
       pngBytes({2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {10, 0, 200, 255}}),
       2,
       1,
       {10, 10, 10, 200, 200, 200}},
      {"PngRgbaDropsAlpha",
       pngBytes({1, 2, PNG_COLOR_TYPE_RGBA, 8, {1, 2, 3, 0, 4, 5, 6, 128}}),
       1,
       2,
       {1, 2, 3, 4, 5, 6}},
      {"PngRgb16Scaled",
       pngBytes({2, 1, PNG_COLOR_TYPE_RGB, 16, {65535, 0, 32768, 257, 514, 771}}),
       2,
       1,
       {255, 0, k16BitHalf, 1, 2, 3}},
      {"PngGrey16Scaled",
       pngBytes({1, 1, PNG_COLOR_TYPE_GRAY, 16, {65535}}),
       1,
       1,
       {255, 255, 255}},
      {"PngPalette",
       pngBytes({2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {{9, 8, 7}, {200, 100, 50}}}),
       2,
       1,
       {200, 100, 50, 9, 8, 7}},
      {"PngGrey1Bit",
       pngBytes({3, 1, PNG_COLOR_TYPE_GRAY, 1, {1, 0, 1}}),
       3,
       1,
       {255, 255, 255, 0, 0, 0, 255, 255, 255}},
      {"PgmRaw", "P5 2 1 255\n" + bytes({10, 200}), 2, 1, {10, 10, 10, 200, 200, 200}},
      {"PgmPlain", "P2\n# comment\n2 1\n255\n10 200\n", 2, 1, {10, 10, 10, 200, 200, 200}},
      {"Pgm16BitScaled",
       "P5 2 1 65535\n" + bytes({0xFF, 0xFF, 0x80, 0x00}),
       2,
       1,
       {255, 255, 255, k16BitHalf, k16BitHalf, k16BitHalf}},
      {"PgmMaxval1000Scaled", "P2 1 1 1000\n500\n", 1, 1, {127.5f, 127.5f, 127.5f}},
      {"PpmRaw", "P6 1 1 255\n" + bytes({1, 2, 3}), 1, 1, {1, 2, 3}},
      {"PpmPlain", "P3 1 1 255\n 1 2 3\n", 1, 1, {1, 2, 3}},
      {"PbmPlainOneIsBlack", "P1\n2 1\n1 0\n", 2, 1, {0, 0, 0, 255, 255, 255}},
      {"JpegGrey", jpegBytes(8, 8, 1, repeat<int>(64, {100})), 8, 8,
       repeat<float>(64, {100, 100, 100}), 1},
      {"JpegRgb", jpegBytes(16, 16, 3, repeat<int>(256, {200, 30, 90})), 16, 16,
       repeat<float>(256, {200, 30, 90}), 3},
      // Stored as Adobe writes CMYK (inverted): colour = stored value * stored K / 255.
      {"JpegCmyk", jpegBytes(16, 16, 4, repeat<int>(256, {200, 30, 90, 128})), 16, 16,
       repeat<float>(256, {100, 15, 45}), 3},
  };

  // 9 x 7 does not fit the 8 x 8 Adam7 tile, so the passes are of uneven size. The expected pixels
  // are the samples themselves, since PNG is lossless.
  PngLayout interlaced{9, 7, PNG_COLOR_TYPE_RGB, 8, rgbPattern(9, 7)};
  interlaced.interlaced = true;
  GoodCase adam7{"PngInterlaced", pngBytes(interlaced), 9, 7, {}};
  for (int v : interlaced.samples) adam7.rgb.push_back(static_cast<float>(v));
  cases.push_back(adam7);
  return cases;
}

class LoadGood : public ImageFiles, public testing::WithParamInterface<GoodCase> {};

TEST_P(LoadGood, GivesThreeChannelsIn0To255) {
  const GoodCase& c = GetParam();
  // The file has no extension, so the format must be recognised from the contents.
  const CTensor<float> image = loadImage(write("image", c.content));
  ASSERT_EQ(image.xSize(), c.width);
  ASSERT_EQ(image.ySize(), c.height);
  ASSERT_EQ(image.zSize(), 3);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x)
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(image(x, y, ch), c.rgb[(y * c.width + x) * 3 + ch], c.tolerance)
            << "pixel " << x << "," << y << " channel " << ch;
}

INSTANTIATE_TEST_SUITE_P(Formats, LoadGood, testing::ValuesIn(goodCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::string content;
  const char* message;  // expected part of the message
};
void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<BadCase> badCases() {
  const std::string png = pngBytes({16, 12, PNG_COLOR_TYPE_RGB, 8, rgbPattern(16, 12)});
  std::string badCrc = png;
  // The last 12 bytes are the IEND chunk and the 4 before them the CRC of the image data, so this
  // byte lies in the data and its CRC no longer matches.
  badCrc[badCrc.size() - 20] ^= 0x55;  // inside the compressed data
  const std::string jpeg = jpegBytes(64, 64, 3, rgbPattern(64, 64));
  // Large extents are covered by side and by area: 100000 x 10 is just a million pixels, so the
  // side is what is refused, while 40000 x 40000 makes 1.6 billion. The short raster has 100 bytes
  // where 300 * 200 * 3 = 180000 are due.
  return {
      {"Empty", "", "file is empty"},
      {"Text", "hello, world", "not a PNG, JPEG or Netpbm"},
      {"TruncatedPng", png.substr(0, png.size() / 2), "broken PNG file"},
      {"PngCorruptData", badCrc, "broken PNG file"},
      {"PngHeaderClaimsHugeImage", pngClaiming(60000, 60000), "too large"},
      {"TruncatedJpeg", jpeg.substr(0, jpeg.size() * 6 / 10), "broken JPEG file"},
      {"JpegSignatureOnly", bytes({0xFF, 0xD8, 0xFF}), "broken JPEG file"},
      {"NetpbmSideTooLarge", "P6\n100000 10\n255\n", "too large"},
      {"NetpbmAreaTooLarge", "P5\n40000 40000\n255\n", "too large"},
      {"NetpbmRasterShorterThanHeader", "P6 300 200 255\n" + std::string(100, 'x'), "too short"},
      {"NetpbmZeroMaxval", "P5 2 1 0\n" + bytes({1, 2}), "broken Netpbm file"},
      {"NetpbmGarbageHeader", "P6 abc def\n", "broken Netpbm file"},
      {"NetpbmPlainEndsEarly", "P2 3 1 255\n1 2", "broken Netpbm file"},
      {"PamIsNotSupported",
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n" + bytes({1, 2, 3}),
       "PAM images are not supported"},
  };
}

class LoadBad : public ImageFiles, public testing::WithParamInterface<BadCase> {};

TEST_P(LoadBad, ThrowsOneLineNamingTheFile) {
  const std::string path = write("bad.img", GetParam().content);
  try {
    loadImage(path);
    FAIL() << "no exception";
  } catch (const FileError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, LoadBad, testing::ValuesIn(badCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageFiles, MissingFileAndFolderAreRejected) {
  const std::string missing = (folder / "missing.png").string();
  // The inner handler checks the text and rethrows, so EXPECT_THROW still sees the exception and
  // its type.
  EXPECT_THROW(
      {
        try {
          loadImage(missing);
        } catch (const FileError& e) {
          EXPECT_STREQ(e.what(), (missing + ": cannot open: No such file or directory").c_str());
          throw;
        }
      },
      FileError);
  try {
    loadImage(folder.string());
    FAIL();
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("is a folder"), std::string::npos) << e.what();
  }
}

// Every prefix and many single-byte corruptions of a valid file of each
// family: the loader returns an image or throws FileError, never worse (the
// sanitizer build turns memory faults into failures here).
TEST_F(ImageFiles, DamagedFilesNeverCrash) {
  const std::vector<std::string> originals = {
      pngBytes({16, 12, PNG_COLOR_TYPE_RGB, 8, rgbPattern(16, 12)}),
      pngBytes({7, 5, PNG_COLOR_TYPE_PALETTE, 8, std::vector<int>(35, 1), {{1, 2, 3}, {4, 5, 6}}}),
      jpegBytes(24, 16, 3, rgbPattern(24, 16)),
      "P6 4 3 255\n" + std::string(36, '\x7f'),
      "P3 2 2 65535\n1 2 3 4 5 6 7 8 9 10 11 12\n",
      "P5 3 2 65535\n" + std::string(12, '\x90'),
      "P1\n3 2\n1 0 1\n0 1 0\n",
  };
  // A fixed seed gives the same damage on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  const std::string path = (folder / "damaged").string();
  int loaded = 0, rejected = 0;
  auto attempt = [&](const std::string& content) {
    write("damaged", content);
    try {
      const CTensor<float> image = loadImage(path);
      EXPECT_EQ(image.zSize(), 3);
      ++loaded;
    } catch (const FileError&) {
      ++rejected;
    }
  };
  for (const std::string& original : originals) {
    for (std::size_t n = 0; n < original.size(); ++n) attempt(original.substr(0, n));
    for (int i = 0; i < 200; ++i) {
      std::string damaged = original;
      // The new byte may equal the old one, and damage to pixel data can go unnoticed, so loading
      // is a valid outcome.
      damaged[random() % damaged.size()] = static_cast<char>(random());
      attempt(damaged);
    }
  }
  // Both outcomes must occur, or a loader that refuses everything would pass.
  EXPECT_GT(loaded, 0);
  EXPECT_GT(rejected, 0);
}

TEST_F(ImageFiles, WrittenPngRoundsAndClampsToBytes) {
  CTensor<float> image(4, 2, 3);
  // The eight values fill a 4 x 2 image, and channel c adds c. 127.4 gives 127, 128 and 129 after
  // rounding, 127.5 rounds up to 128, and 254.6 + 1 is clamped to 255. NaN is expected to become
  // 0.
  const float values[8] = {-5.0f, 0.49f, 127.4f, 127.5f, 254.6f, 300.0f, NAN, 1e30f};
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 3; ++c) image(i % 4, i / 4, c) = values[i] + c;
  const std::string path = (folder / "out.png").string();
  writePng(image, path);
  const CTensor<float> back = loadImage(path);
  ASSERT_EQ(back.xSize(), 4);
  ASSERT_EQ(back.ySize(), 2);
  const float expected[3][8] = {{0, 0, 127, 128, 255, 255, 0, 255},
                                {0, 1, 128, 129, 255, 255, 0, 255},
                                {0, 2, 129, 130, 255, 255, 0, 255}};
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(back(i % 4, i / 4, c), expected[c][i]) << i << "," << c;
  EXPECT_EQ(listing(), std::vector<std::string>{"out.png"});
}

TEST_F(ImageFiles, WritePngNeedsThreeChannels) {
  EXPECT_THROW(writePng(CTensor<float>(2, 2, 1, 0.0f), (folder / "a.png").string()),
               std::invalid_argument);
  EXPECT_THROW(writePng(CTensor<float>(), (folder / "a.png").string()), std::invalid_argument);
  EXPECT_TRUE(listing().empty());
}

TEST_F(ImageFiles, AtomicWriteUsesAHiddenTemporaryWithTheSameExtension) {
  const std::string target = (folder / "forward.flo").string();
  std::string seen;
  writeAtomically(target, [&](const std::string& tempName) {
    seen = tempName;
    // A rename replaces the target in one step only within a file system, hence the same folder.
    EXPECT_EQ(fs::path(tempName).parent_path(), folder);
    EXPECT_EQ(fs::path(tempName).extension(), ".flo");
    EXPECT_EQ(fs::path(tempName).filename().string()[0], '.');
    std::ofstream(tempName) << "done";
  });
  EXPECT_EQ(listing(), std::vector<std::string>{"forward.flo"});
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "done");
  struct stat info;
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  // The mask can be read only by setting it, so it is put back at once.
  const mode_t mask = umask(022);
  umask(mask);
  // The result has the permissions of an ordinarily created file, such as 0644 under a mask of
  // 022, not the 0600 that mkstemp would give.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ImageFiles, FailedAtomicWriteLeavesTheTargetAsItWas) {
  const std::string target = write("keep.png", "old");
  EXPECT_THROW(writeAtomically(target,
                               [](const std::string& tempName) {
                                 // The temporary exists with partial content when the writer
                                 // throws, so its removal is tested as well.
                                 std::ofstream(tempName) << "partial";
                                 throw FileError("disk full");
                               }),
               FileError);
  EXPECT_EQ(listing(), std::vector<std::string>{"keep.png"});
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "old");
}

TEST_F(ImageFiles, AtomicWriteIntoAMissingOrBadFolderFails) {
  const std::string file = write("plain", "x");
  struct Case {
    std::string target, message;
  } cases[] = {
      {(folder / "nowhere" / "a.png").string(), "does not exist"},
      {file + "/a.png", "is not a folder"},
      {folder.string() + "/", "not a file name"},
  };
  for (const Case& c : cases) {
    bool called = false;
    try {
      writeAtomically(c.target, [&](const std::string&) { called = true; });
      ADD_FAILURE() << c.target;
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.target, 0), 0u) << e.what();
    }
    // The target is checked before the writer runs, so no work is done for a file that cannot be
    // put in place.
    EXPECT_FALSE(called);
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"plain"});
}

TEST_F(ImageFiles, StagedFilesAppearTogetherOnCommitOrNotAtAll) {
  // Makes a writer that puts text into whatever temporary name it is given. text is held as a
  // pointer, so it must outlive the writer, as string literals do.
  const auto writeText = [](const char* text) {
    return [text](const std::string& tempName) { std::ofstream(tempName) << text; };
  };
  {
    // The second write fails: the first, already staged, goes too.
    StagedFiles staged;
    // add() runs the writer at once, which is why the second failure comes out of add() and not
    // out of commit().
    staged.add((folder / "a.flo").string(), writeText("a"));
    EXPECT_THROW(staged.add((folder / "b.png").string(),
                            [](const std::string&) { throw FileError("disk full"); }),
                 FileError);
  }
  EXPECT_TRUE(listing().empty());
  {
    StagedFiles staged;  // never committed
    staged.add((folder / "a.flo").string(), writeText("a"));
  }
  EXPECT_TRUE(listing().empty());

  StagedFiles staged;
  staged.add((folder / "a.flo").string(), writeText("a"));
  staged.add((folder / "b.png").string(), writeText("b"));
  EXPECT_EQ(listing().size(), 2u);  // the two hidden temporaries
  // commit() gives the temporaries their target names; until then neither target exists.
  staged.commit();
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.flo", "b.png"}));
}

}  // namespace
}  // namespace trl::tools
