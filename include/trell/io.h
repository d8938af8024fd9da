// The input/output library in one include (link trell::trell_io, or pkg-config trell-io):
// images (PNG, JPEG, Netpbm) into CTensor<float> and PNG out, the frames of a folder, a
// pattern or a video, .flo files and colour images of flows written the way the tools write
// them, and outputs written under temporary names and renamed together.
#pragma once

#include <trell/io/flow_io.h>
#include <trell/io/frame_source.h>
#include <trell/io/image_io.h>
#include <trell/io/video_io.h>
#include <trell/view/flow_color.h>
