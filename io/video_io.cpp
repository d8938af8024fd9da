// Decoding and encoding with libavformat, libavcodec and libswscale.
#include "io/video_io.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "io/image_codecs.h"
#include "io/image_io.h"

namespace trl::tools {
namespace {

namespace fs = std::filesystem;

// av_strerror fills in a generic text even for codes it does not know, so its return value is not
// needed.
std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The log level is one setting for the whole process, so it is set once, however many videos are
// opened or written. Both constructors call this before their first FFmpeg call.
void quietFFmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Same conversion flags both ways: exact for planar RGB, good chroma for YUV.
constexpr int kScaleFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;

// Pulls pictures on demand: next() and skip() both go through decode(), which feeds packets to the
// decoder until a picture comes out, and next() then converts that picture to RGB.
class VideoSource : public FrameSource {
 public:
  explicit VideoSource(const std::string& fileName) : mFile(fileName) {
    quietFFmpeg();
    int r = avformat_open_input(&mAv.format, fileName.c_str(), nullptr, nullptr);
    if (r < 0) fail("not an image or a video FFmpeg can read (" + avError(r) + ")");
    // Some containers say little in their header, so FFmpeg reads ahead here to learn the stream
    // parameters. The packets it reads are buffered and still come out of av_read_frame.
    r = avformat_find_stream_info(mAv.format, nullptr);
    if (r < 0) fail("cannot read the video (" + avError(r) + ")");
    const AVCodec* codec = nullptr;
    mStream = av_find_best_stream(mAv.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (mStream < 0 || !codec) fail("has no video stream FFmpeg can decode");
    mAv.decoder = avcodec_alloc_context3(codec);
    mAv.packet = av_packet_alloc();
    mAv.frame = av_frame_alloc();
    if (!mAv.decoder || !mAv.packet || !mAv.frame) throw std::bad_alloc();
    // The decoder needs the stream's parameters (size, codec headers) before it is opened, so a
    // failed copy skips the open and both errors share one report.
    r = avcodec_parameters_to_context(mAv.decoder, mAv.format->streams[mStream]->codecpar);
    if (r >= 0) r = avcodec_open2(mAv.decoder, codec, nullptr);
    if (r < 0) fail("cannot decode the video (" + avError(r) + ")");
  }

  // At the end of the stream the caller's frame is left untouched.
  bool next(CTensor<float>& frame) override {
    if (!decode()) return false;
    const int w = mAv.frame->width, h = mAv.frame->height;
    // The context is reused while size and pixel format stay the same and rebuilt when either
    // changes in mid-stream, so each picture is converted at its own size.
    mAv.scale =
        sws_getCachedContext(mAv.scale, w, h, static_cast<AVPixelFormat>(mAv.frame->format), w, h,
                             AV_PIX_FMT_RGB24, kScaleFlags, nullptr, nullptr, nullptr);
    if (!mAv.scale) fail("cannot convert " + frameLabel() + " to RGB");
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    std::uint8_t* planes[1] = {rgb.data()};
    // Rows are packed without padding, which the index below relies on: with w = 4, pixel (1, 2)
    // starts at byte (2 * 4 + 1) * 3 = 27.
    const int lines[1] = {3 * w};
    sws_scale(mAv.scale, mAv.frame->data, mAv.frame->linesize, 0, h, planes, lines);
    frame = CTensor<float>(w, h, 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          frame(x, y, c) = rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c];
    return true;
  }
  // A skipped picture is still decoded, because later ones may be predicted from it; what is saved
  // is the RGB conversion. The frame number advances as in next().
  bool skip() override { return decode(); }
  std::string frameName() const override { return mFile + " " + frameLabel(); }
  std::vector<std::string> inputFiles() const override { return {mFile}; }
  // Returns 0 when FFmpeg cannot tell the rate. The const_cast is there because
  // av_guess_frame_rate takes a non-const stream.
  double framesPerSecond() const override {
    const AVStream* stream = mAv.format->streams[mStream];
    const AVRational rate = av_guess_frame_rate(mAv.format, const_cast<AVStream*>(stream), nullptr);
    return rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
  }
  // This is the count the container states, not one found by decoding; 0 there means unknown and
  // becomes -1.
  long long frameCountHint() const override {
    const std::int64_t n = mAv.format->streams[mStream]->nb_frames;
    return n > 0 ? n : -1;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const { throw FileError(mFile + ": " + what); }
  std::string frameLabel() const { return "frame " + std::to_string(mNumber); }

  // The next decoded picture into mAv.frame; false at the end of the stream.
  bool decode() {
    // Pictures are taken out before more data goes in, since one packet may yield none or several.
    // Each pass returns a picture, ends, or moves one packet along.
    while (true) {
      int r = avcodec_receive_frame(mAv.decoder, mAv.frame);
      if (r == 0) {
        ++mNumber;
        return true;
      }
      if (r == AVERROR_EOF) return false;
      if (r != AVERROR(EAGAIN))
        fail("cannot decode frame " + std::to_string(mNumber + 1) + " (" + avError(r) + ")");
      // After the flush no more input can follow, so a decoder that asks for some is treated as
      // finished; reading on would go past the end of the file.
      if (mFlushing) return false;
      // A packet the decoder refused last time is still held in mAv.packet and must be sent again
      // before another is read over it.
      if (!mPending) {
        r = av_read_frame(mAv.format, mAv.packet);
        if (r < 0) {
          if (r != AVERROR_EOF) fail("cannot read the video (" + avError(r) + ")");
          // A null packet tells the decoder that the input has ended, so that it hands out the
          // pictures it was holding back for reordering. The loop then goes on to collect them.
          avcodec_send_packet(mAv.decoder, nullptr);
          mFlushing = true;
          continue;
        }
        // Packets of other streams, such as sound, are released at once, as the packet is reused
        // for the next read.
        if (mAv.packet->stream_index != mStream) {
          av_packet_unref(mAv.packet);
          continue;
        }
      }
      r = avcodec_send_packet(mAv.decoder, mAv.packet);
      // EAGAIN means the decoder is full and did not take the packet. It is kept until a picture
      // has been taken out; in all other cases, errors included, it is released before the check
      // below.
      mPending = r == AVERROR(EAGAIN);
      if (!mPending) av_packet_unref(mAv.packet);
      if (r < 0 && r != AVERROR(EAGAIN))
        fail("cannot decode frame " + std::to_string(mNumber + 1) + " (" + avError(r) + ")");
    }
  }

  // The FFmpeg contexts, freed by their own destructor: also when the constructor fails
  // halfway (a file that is not a video), which the object's destructor would not see.
  struct Contexts {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scale = nullptr;
    Contexts() = default;
    Contexts(const Contexts&) = delete;
    Contexts& operator=(const Contexts&) = delete;
    // Members that were not reached are still null, which these functions accept.
    ~Contexts() {
      sws_freeContext(scale);
      av_frame_free(&frame);
      av_packet_free(&packet);
      avcodec_free_context(&decoder);
      avformat_close_input(&format);
    }
  };

  std::string mFile;
  Contexts mAv;
  int mStream = -1;
  // Number of the last decoded picture, counted from 0; -1 until the first one.
  int mNumber = -1;
  bool mFlushing = false, mPending = false;
};

}  // namespace

std::unique_ptr<FrameSource> openVideo(const std::string& fileName) {
  return std::make_unique<VideoSource>(fileName);
}

struct VideoWriter::State {
  std::string fileName, tempName;
  int width = 0, height = 0;                // of the frames added
  int encodedWidth = 0, encodedHeight = 0;  // even for 4:2:0
  AVFormatContext* format = nullptr;
  AVCodecContext* encoder = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scale = nullptr;
  std::int64_t pts = 0;
  bool finished = false;

  [[noreturn]] void fail(const std::string& what) const { throw FileError(fileName + ": " + what); }

  // Sends a frame (or nullptr to flush) and writes what the encoder gives back.
  void encode(AVFrame* input) {
    // The encoder can take this frame because the loop below emptied it after the previous one.
    int r = avcodec_send_frame(encoder, input);
    if (r < 0) fail("cannot encode the video (" + avError(r) + ")");
    while (true) {
      r = avcodec_receive_packet(encoder, packet);
      // EAGAIN means the encoder wants another frame; EOF means that a flush has given everything.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) fail("cannot encode the video (" + avError(r) + ")");
      // Each frame lasts one tick of the encoder's clock. Encoders with a delay (H.264) leave
      // the duration at 0, and MP4 then gives the last frame no time: decoders drop it.
      if (packet->duration <= 0) packet->duration = 1;
      // The muxer may have chosen a finer clock than the encoder's. At 25 frames per second with a
      // stream clock of 1/12800, tick 3 becomes 3 * 512 = 1536.
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      r = av_interleaved_write_frame(format, packet);
      if (r < 0) fail("cannot write (" + avError(r) + ")");
    }
  }

  ~State() {
    sws_freeContext(scale);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    if (format) {
      // avformat_free_context does not close the output file, so that comes first; after finish()
      // has closed it, pb is null.
      if (format->pb) avio_closep(&format->pb);
      avformat_free_context(format);
    }
    // Reached with finished still false after any failure, also one in the constructor, since
    // mState already owns the state by then.
    if (!finished && !tempName.empty()) ::unlink(tempName.c_str());
  }
};

VideoWriter::VideoWriter(const std::string& fileName, int width, int height, double framesPerSecond)
    : mState(std::make_unique<State>()) {
  // Written as a negated range so that a NaN rate is refused too.
  if (width < 2 || height < 2 || !(framesPerSecond > 0 && framesPerSecond <= kMaxVideoRate))
    throw std::invalid_argument("a video needs sides of at least 2 pixels and a frame rate > 0");
  quietFFmpeg();
  State& s = *mState;
  s.fileName = fileName;
  s.width = width;
  s.height = height;
  int r = avformat_alloc_output_context2(&s.format, nullptr, nullptr, fileName.c_str());
  if (r < 0 || !s.format) s.fail("no video container for this name (" + avError(r) + ")");
  const bool lossless = fs::path(fileName).extension() == ".mkv";
  const AVCodecID id = lossless ? AV_CODEC_ID_FFV1 : s.format->oformat->video_codec;
  const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
  if (!codec) s.fail("this container has no video codec FFmpeg can encode");
  const AVPixelFormat pixels = lossless ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_YUV420P;
  // Clearing the lowest bit rounds down to even: 641 becomes 640, and 640 stays.
  s.encodedWidth = lossless ? width : width & ~1;
  s.encodedHeight = lossless ? height : height & ~1;

  s.encoder = avcodec_alloc_context3(codec);
  s.frame = av_frame_alloc();
  s.packet = av_packet_alloc();
  if (!s.encoder || !s.frame || !s.packet) throw std::bad_alloc();
  s.encoder->width = s.encodedWidth;
  s.encoder->height = s.encodedHeight;
  s.encoder->pix_fmt = pixels;
  // 29.97 becomes 30000/1001; one tick of the clock is one frame.
  const AVRational rate = av_d2q(framesPerSecond, 1 << 20);
  // The inverse of the rate, 1/25 s for 25 frames per second, so that a timestamp is simply the
  // frame's index.
  s.encoder->time_base = av_inv_q(rate);
  s.encoder->framerate = rate;
  s.encoder->gop_size = 12;
  // Containers such as MP4 keep the codec headers in the file header instead of the stream. The
  // flag has to be set before the encoder is opened.
  if (s.format->oformat->flags & AVFMT_GLOBALHEADER)
    s.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  r = avcodec_open2(s.encoder, codec, nullptr);
  if (r < 0)
    s.fail("cannot start the " + std::string(codec->name) + " encoder (" + avError(r) + ")");
  s.stream = avformat_new_stream(s.format, nullptr);
  if (!s.stream) throw std::bad_alloc();
  s.stream->time_base = s.encoder->time_base;
  s.stream->avg_frame_rate = rate;
  // Copied after avcodec_open2, which produces the codec headers the container needs.
  r = avcodec_parameters_from_context(s.stream->codecpar, s.encoder);
  if (r < 0) s.fail("cannot set up the video stream (" + avError(r) + ")");

  s.frame->format = pixels;
  s.frame->width = s.encodedWidth;
  s.frame->height = s.encodedHeight;
  // Allocates according to the format and size set just above.
  r = av_frame_get_buffer(s.frame, 0);
  if (r < 0) throw std::bad_alloc();
  // Source and target sizes are equal, so this changes the pixel format without resizing.
  s.scale = sws_getContext(s.encodedWidth, s.encodedHeight, AV_PIX_FMT_RGB24, s.encodedWidth,
                           s.encodedHeight, pixels, kScaleFlags, nullptr, nullptr, nullptr);
  if (!s.scale) s.fail("cannot convert frames for the encoder");

  // The muxer is chosen by the target's name; the temporary file keeps its extension.
  s.tempName = codecs::createTemporaryBeside(fileName);
  r = avio_open(&s.format->pb, s.tempName.c_str(), AVIO_FLAG_WRITE);
  if (r < 0) s.fail("cannot write (" + avError(r) + ")");
  // Must precede the first packet, and may replace stream->time_base, which encode() therefore
  // reads afresh for each packet.
  r = avformat_write_header(s.format, nullptr);
  if (r < 0) s.fail("cannot write (" + avError(r) + ")");
}

// Defined here because destroying the unique_ptr needs the complete State.
VideoWriter::~VideoWriter() = default;

void VideoWriter::add(const CTensor<float>& image) {
  State& s = *mState;
  if (s.finished) throw std::logic_error("VideoWriter::add after finish");
  if (image.xSize() != s.width || image.ySize() != s.height || image.zSize() != 3)
    throw std::invalid_argument("a video frame must be " + std::to_string(s.width) + "x" +
                                std::to_string(s.height) + "x3");
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(s.width) * s.height * 3);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      for (int c = 0; c < 3; ++c)
        rgb[(static_cast<std::size_t>(y) * s.width + x) * 3 + c] =
            static_cast<std::uint8_t>(pngSample(image(x, y, c)));
  // The encoder may still refer to the buffer of an earlier frame; in that case the frame gets a
  // new one, so that pictures waiting to be encoded are not overwritten.
  const int r = av_frame_make_writable(s.frame);
  if (r < 0) throw std::bad_alloc();
  const std::uint8_t* planes[1] = {rgb.data()};
  const int lines[1] = {3 * s.width};  // the source rows keep their full width (crop)
  sws_scale(s.scale, planes, lines, 0, s.encodedHeight, s.frame->data, s.frame->linesize);
  s.frame->pts = s.pts++;
  s.encode(s.frame);
}

void VideoWriter::finish() {
  State& s = *mState;
  // Makes a second call after success do nothing.
  if (s.finished) return;
  // Delayed packets must be written before the trailer, which completes the file's index.
  s.encode(nullptr);
  int r = av_write_trailer(s.format);
  if (r < 0) s.fail("cannot write (" + avError(r) + ")");
  // Closing writes out buffered data, so a full disk may show up only here; hence the check before
  // the rename.
  r = avio_closep(&s.format->pb);
  if (r < 0) s.fail("cannot write (" + avError(r) + ")");
  if (std::rename(s.tempName.c_str(), s.fileName.c_str()) != 0)
    s.fail(std::string("cannot write: ") + std::strerror(errno));
  // Set last: if any step above throws, the destructor still removes the temporary file.
  s.finished = true;
}

}  // namespace trl::tools
