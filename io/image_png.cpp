// PNG reading and writing through libpng. libpng reports errors by longjmp;
// the functions that call setjmp keep every object with a destructor in a
// state record owned by their caller, so that a jump skips no destructor.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <vector>

#include "io/image_codecs.h"

namespace trl::tools::codecs {
namespace {

struct PngMessage {
  std::string text;
};

void onPngError(png_structp png, png_const_charp message) {
  static_cast<PngMessage*>(png_get_error_ptr(png))->text = message ? message : "unknown error";
  png_longjmp(png, 1);
}

// Warnings (odd colour profiles, unknown chunks) do not stop reading.
void onPngWarning(png_structp, png_const_charp) {}

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngMessage message;
  std::vector<png_byte> pixels;
  std::vector<png_bytep> rows;
  png_uint_32 width = 0, height = 0;
  int channels = 0, bitDepth = 0;

  ~PngRead() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Decodes the whole image into d.pixels as 8- or 16-bit grey or RGB samples
// (palettes and low bit depths expanded, alpha stripped, no gamma applied).
// False after a libpng error, with its text in d.message.
bool decodePng(PngRead& d, std::FILE* file, const std::string& fileName) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_init_io(d.png, file);
  png_set_user_limits(d.png, kMaxImageSide, kMaxImageSide);
  png_read_info(d.png, d.info);
  d.width = png_get_image_width(d.png, d.info);
  d.height = png_get_image_height(d.png, d.info);
  checkExtents(fileName, d.width, d.height);

  const int colorType = png_get_color_type(d.png, d.info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(d.png);
  if (colorType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(d.png, d.info) < 8)
    png_set_expand_gray_1_2_4_to_8(d.png);
  if (colorType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(d.png);
  png_set_interlace_handling(d.png);
  png_read_update_info(d.png, d.info);

  d.channels = png_get_channels(d.png, d.info);
  d.bitDepth = png_get_bit_depth(d.png, d.info);
  const std::size_t rowBytes = png_get_rowbytes(d.png, d.info);
  d.pixels.resize(rowBytes * d.height);
  d.rows.resize(d.height);
  for (png_uint_32 y = 0; y < d.height; ++y) d.rows[y] = d.pixels.data() + y * rowBytes;
  png_read_image(d.png, d.rows.data());
  return true;
}

struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngMessage message;
  std::vector<png_byte> row;

  ~PngWrite() { png_destroy_write_struct(&png, &info); }
};

png_byte toByte(float v) {
  return static_cast<png_byte>(pngSample(v));
}

bool encodePng(PngWrite& w, const CTensor<float>& image, std::FILE* file) {
  if (setjmp(png_jmpbuf(w.png))) return false;
  const int width = image.xSize(), height = image.ySize();
  png_init_io(w.png, file);
  png_set_IHDR(w.png, w.info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  w.row.resize(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) w.row[3 * x + c] = toByte(image(x, y, c));
    png_write_row(w.png, w.row.data());
  }
  png_write_end(w.png, nullptr);
  return true;
}

}  // namespace

CTensor<float> readPng(std::FILE* file, const std::string& fileName) {
  PngRead d;
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d.message, onPngError, onPngWarning);
  if (d.png) d.info = png_create_info_struct(d.png);
  if (!d.png || !d.info) fail(fileName, "out of memory for the PNG reader");
  if (!decodePng(d, file, fileName)) fail(fileName, "broken PNG file: " + d.message.text);

  CTensor<float> image(static_cast<int>(d.width), static_cast<int>(d.height), 3);
  std::vector<std::uint16_t> wide;
  for (png_uint_32 y = 0; y < d.height; ++y) {
    const png_byte* row = d.rows[y];
    if (d.bitDepth == 16) {
      // 16-bit samples are stored big-endian.
      wide.resize(static_cast<std::size_t>(d.width) * d.channels);
      for (std::size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<std::uint16_t>(row[2 * i] << 8 | row[2 * i + 1]);
      storeRow(image, static_cast<int>(y), wide.data(), d.channels, 65535.0);
    } else {
      storeRow(image, static_cast<int>(y), row, d.channels, 255.0);
    }
  }
  return image;
}

void writePngFile(const CTensor<float>& image, std::FILE* file, const std::string& fileName) {
  PngWrite w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.message, onPngError, onPngWarning);
  if (w.png) w.info = png_create_info_struct(w.png);
  if (!w.png || !w.info) fail(fileName, "out of memory for the PNG writer");
  if (!encodePng(w, image, file)) fail(fileName, "cannot write PNG: " + w.message.text);
}

}  // namespace trl::tools::codecs
