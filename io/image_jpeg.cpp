// JPEG reading through libjpeg(-turbo). Errors leave the library by longjmp;
// the decoding function keeps every object with a destructor in a record owned
// by its caller. Truncated data and files with an excessive number of
// progressive scans (a known way to make decoding take very long) are errors.
#include <csetjmp>
#include <cstdio>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "io/image_codecs.h"

namespace trl::tools::codecs {
namespace {

constexpr int kMaxScans = 500;

struct JpegErrors {
  jpeg_error_mgr manager;  // first member: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
};

[[noreturn]] void onJpegError(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings are tolerated except a premature end of the data, after which
// libjpeg would go on with made-up grey pixels.
void onJpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) onJpegError(cinfo);
}

void onJpegProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(errors->message, sizeof errors->message, "more than %d progressive scans",
                  kMaxScans);
    std::longjmp(errors->jump, 1);
  }
}

struct JpegRead {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  jpeg_progress_mgr progress{};
  CTensor<float> image;
  std::vector<JSAMPLE> row;

  ~JpegRead() { jpeg_destroy_decompress(&cinfo); }
};

// Decodes into d.image; false after a libjpeg error, with its text in
// d.errors.message.
bool decodeJpeg(JpegRead& d, std::FILE* file, const std::string& fileName) {
  d.cinfo.err = jpeg_std_error(&d.errors.manager);
  d.errors.manager.error_exit = onJpegError;
  d.errors.manager.emit_message = onJpegMessage;
  if (setjmp(d.errors.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.progress.progress_monitor = onJpegProgress;
  d.cinfo.progress = &d.progress;
  jpeg_stdio_src(&d.cinfo, file);
  jpeg_read_header(&d.cinfo, TRUE);
  checkExtents(fileName, d.cinfo.image_width, d.cinfo.image_height);

  // CMYK is decoded as is and turned into RGB below; everything else
  // (grey included) is converted to RGB by the library.
  const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
  d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&d.cinfo);

  const int width = static_cast<int>(d.cinfo.output_width);
  const int components = d.cinfo.output_components;
  d.image.resize(width, static_cast<int>(d.cinfo.output_height), 3);
  d.row.resize(static_cast<std::size_t>(width) * components);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    const int y = static_cast<int>(d.cinfo.output_scanline);
    JSAMPROW rows[1] = {d.row.data()};
    jpeg_read_scanlines(&d.cinfo, rows, 1);
    if (cmyk) {
      // Adobe's inverted CMYK, as written by nearly every encoder: the stored
      // values are 255 - ink, so colour = (stored C, M, Y) * stored K / 255.
      for (int x = 0; x < width; ++x) {
        const JSAMPLE* s = &d.row[4 * x];
        for (int c = 0; c < 3; ++c) d.image(x, y, c) = static_cast<float>(s[c] * s[3] / 255);
      }
    } else {
      storeRow(d.image, y, d.row.data(), components, 255.0);
    }
  }
  return true;
}

}  // namespace

CTensor<float> readJpeg(std::FILE* file, const std::string& fileName) {
  JpegRead d;
  if (!decodeJpeg(d, file, fileName))
    fail(fileName, std::string("broken JPEG file: ") + d.errors.message);
  return std::move(d.image);
}

}  // namespace trl::tools::codecs
