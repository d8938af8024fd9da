// A program outside the trell tree that works on files through the installed input/output
// library: it writes a pair of PNG images into a folder, reads them back as the frames of that
// folder, computes the flow and writes it as a .flo file and a colour image, then reads the
// .flo file back.
#include <sys/stat.h>
#include <trell/io.h>
#include <trell/trell.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  ::mkdir(folder.c_str(), 0777);
  CTensor<float> image(48, 40, 3);
  for (int frame = 0; frame < 2; ++frame) {  // frame 1 is frame 0 moved 2 pixels to the right
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 48; ++x)
          image(x, y, c) =
              std::round(128 + 100 * std::sin(0.5f * (x - 2 * frame) + c) * std::cos(0.4f * y));
    trl::tools::writePng(image, folder + "/frame" + std::to_string(frame) + ".png");
  }

  std::unique_ptr<trl::tools::FrameSource> frames = trl::tools::openFrames(folder);
  CTensor<float> image1, image2, forward, backward;
  if (!frames->next(image1) || !frames->next(image2)) return 1;
  trell(image1, image2, forward, backward);
  trl::tools::writeFlow(forward, folder + "/forward.flo");
  const auto colours =
      trl::tools::colorImages({&forward, &backward}, 0.0f, trl::tools::ColorCode::Wheel);
  trl::tools::writePng(colours[0], folder + "/forward.png");

  const CTensor<float> back = trl::tools::readFlow(folder + "/forward.flo");
  const CTensor<float> colour = trl::tools::loadImage(folder + "/forward.png");
  std::printf("io consumer: %dx%d u=%.1f v=%.1f colour %dx%d\n", back.xSize(), back.ySize(),
              back(24, 20, 0), std::fabs(back(24, 20, 1)), colour.xSize(), colour.ySize());
}
