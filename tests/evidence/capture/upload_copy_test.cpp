// Upload copies of real snapshots and clips, read back with OpenCV.
#include "app/evidence/capture/upload_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/photo_video.h"
#include "support/test_support.h"

namespace ovira::evidence {
namespace {

namespace fs = std::filesystem;
using testing::read_video;
using testing::TempDir;
using testing::VideoFacts;

// OpenCV picks the encoder from the extension in the name, so the caller chooses PNG or JPEG
// through it.
fs::path photo_file(const fs::path& dir, const std::string& name, cv::Size size) {
  const fs::path p = dir / name;
  cv::imwrite(p.string(), testing::photo_frame(0, size));
  return p;
}

TEST(UploadCopy, SnapshotBecomesASmallerJpegBesideIt) {
  TempDir tmp;
  // Under this mask a new file would normally be readable by others (0644), so the 0600 check
  // below shows that the copy's mode is set on purpose. The mask belongs to the whole process and
  // has to be put back at the end.
  const mode_t old_mask = ::umask(022);
  struct Case {
    const char* name;
    cv::Size size;
    const char* kind;
    cv::Size expected;
  };
  // The longer side is limited to 960 and the shape is kept: 1920x1080 is halved, 600x1200 is
  // scaled by 0.8, and 640x480 is left alone. The tall picture has an empty kind, so its extension
  // is enough to treat it as a picture.
  for (const Case c : {Case{"abc_snap.jpg", {1920, 1080}, "snapshot", {960, 540}},
                       Case{"tall.png", {600, 1200}, "", {480, 960}},
                       Case{"small.png", {640, 480}, "snapshot", {640, 480}}}) {
    const fs::path src = photo_file(tmp.path(), c.name, c.size);
    const fs::path copy = upload_copy(src, c.kind);
    EXPECT_EQ(copy, tmp.path() / (src.stem().string() + ".upload.jpg")) << c.name;
    // This holds for the unscaled picture too, where the saving comes from going from PNG to JPEG.
    EXPECT_LT(fs::file_size(copy), fs::file_size(src)) << c.name;
    EXPECT_EQ(cv::imread(copy.string()).size(), c.expected) << c.name;
    struct stat st {};
    ::stat(copy.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(content_type_for_upload(copy, "image/png"), "image/jpeg");
    // A copy is never copied again.
    EXPECT_EQ(upload_copy(copy, "snapshot"), copy);
  }
  ::umask(old_mask);
}

TEST(UploadCopy, ClipBecomesAnH264Mp4WithEveryFrame) {
  TempDir tmp;
  const fs::path src = tmp / "abc_1a2b3c4d.avi";
  testing::write_photo_video(src, 24, 2.0, {1280, 720});
  const fs::path copy = upload_copy(src, "clip");
  // Fatal on purpose: upload_copy gives back the source when it makes no copy, and the checks
  // below would then examine the wrong file.
  ASSERT_EQ(copy, tmp / "abc_1a2b3c4d.upload.mp4");
  const VideoFacts v = read_video(copy);
  EXPECT_EQ(v.frames, 24);
  EXPECT_EQ(v.size, cv::Size(640, 360));
  EXPECT_NEAR(v.fps, 2.0, 0.01);
  // Both tags stand for H.264; which one is reported depends on how the video is read.
  EXPECT_TRUE(v.fourcc == "avc1" || v.fourcc == "h264") << v.fourcc;
  EXPECT_LT(fs::file_size(copy), fs::file_size(src));
  EXPECT_EQ(content_type_for_upload(copy, "video/x-msvideo"), "video/mp4");
}

TEST(UploadCopy, CodecListFallsBackAndLeavesNoCopyWhenNoneWorks) {
  TempDir tmp;
  const fs::path src = tmp / "clip.avi";
  testing::write_photo_video(src, 10, 5.0, {640, 480});

  // Codecs are tried in list order, so the unusable first entry must not stop the second from
  // being used.
  const fs::path mp4v = upload_copy(src, "clip", {"zzzz", "mp4v"});
  ASSERT_EQ(mp4v, tmp / "clip.upload.mp4");
  const VideoFacts v = read_video(mp4v);
  EXPECT_EQ(v.fourcc, "mp4v");
  EXPECT_EQ(v.frames, 10);
  // Removed so that the existence check at the end speaks only about the second call.
  fs::remove(mp4v);

  // No codec of the list works: the source is sent and no copy is left.
  EXPECT_EQ(upload_copy(src, "clip", {"zzzz", "bad"}), src);
  EXPECT_FALSE(fs::exists(tmp / "clip.upload.mp4"));
}

TEST(UploadCopy, EverythingElseIsSentAsCaptured) {
  TempDir tmp;
  const fs::path voice = tmp / "voice.wav";
  testing::write_text(voice, std::string(4000, 'a'));
  const fs::path empty_clip = tmp / "evt_12345678_empty.txt";
  testing::write_text(empty_clip, "no frames");
  // The extension promises a video but the content is not one, so the failure only shows when the
  // file is opened.
  const fs::path broken_clip = tmp / "broken.avi";
  testing::write_text(broken_clip, std::string(5000, 'x'));
  const fs::path broken_image = tmp / "broken.jpg";
  testing::write_text(broken_image, "not a picture");
  // A tiny PNG of one colour: its JPEG copy would not be smaller.
  const fs::path tiny = tmp / "tiny.png";
  cv::imwrite(tiny.string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(10, 20, 30)));
  // A clip whose every frame is a new picture: MPEG-4 would not shrink it.
  const fs::path busy = tmp / "busy.avi";
  testing::write_photo_video(busy, 10, 5.0, {640, 480}, 1);
  const fs::path frameless = tmp / "frameless.avi";
  {
    // The inner block closes the writer before the file is used, leaving a clip into which no
    // frame was written.
    cv::VideoWriter w(frameless.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 2, {64, 48});
  }

  struct Case {
    fs::path source;
    const char* kind;
  };
  // Whatever the reason, the result is the source path and no exception, even for a file that does
  // not exist. The voice file is tried with and without a kind.
  for (const Case& c :
       {Case{voice, "audio"}, Case{voice, ""}, Case{empty_clip, "clip"}, Case{broken_clip, "clip"},
        Case{broken_image, "snapshot"}, Case{tiny, "snapshot"}, Case{frameless, "clip"},
        Case{tmp / "missing.jpg", "snapshot"}}) {
    EXPECT_EQ(upload_copy(c.source, c.kind), c.source) << c.source;
  }
  EXPECT_EQ(upload_copy(busy, "clip", {"mp4v"}), busy);
  // No copy is left behind by any of them.
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    // The marker is common to picture and clip copies, so one search also finds a half-made copy
    // left after a failure.
    EXPECT_EQ(entry.path().string().find(".upload."), std::string::npos) << entry.path();
  }
}

TEST(UploadCopy, ContentTypeFollowsTheUploadedFile) {
  struct Case {
    const char* path;
    const char* fallback;
    const char* expected;
  };
  // Only the extension counts, in any letter case, and none of these files has to exist. Types
  // other than JPEG and MP4 keep the fallback given by the caller.
  for (const Case c :
       {Case{"a.upload.jpg", "image/png", "image/jpeg"}, Case{"a.JPEG", "x", "image/jpeg"},
        Case{"a.upload.mp4", "video/x-msvideo", "video/mp4"},
        Case{"a.avi", "video/x-msvideo", "video/x-msvideo"},
        Case{"voice.wav", "audio/wav", "audio/wav"},
        Case{"noext", "application/octet-stream", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for_upload(c.path, c.fallback), c.expected) << c.path;
  }
}

TEST(UploadCopy, CleanUpDeletesOnlyTheCopy) {
  TempDir tmp;
  const fs::path src = photo_file(tmp.path(), "e_snap.jpg", {1280, 720});
  const fs::path copy = upload_copy(src, "snapshot");
  // Without a separate copy the deletions below would prove nothing; 1280 pixels is over the
  // limit, so one is expected.
  ASSERT_NE(copy, src);
  // When nothing was copied, source and copy are the same path. A caller may pass that pair on
  // unchecked, and the captured file must survive it.
  cleanup_upload_copy(src, src);
  EXPECT_TRUE(fs::exists(src));
  // Something that is not an upload copy is never deleted here.
  const fs::path other = tmp / "other.jpg";
  fs::copy_file(src, other);
  cleanup_upload_copy(src, other);
  EXPECT_TRUE(fs::exists(other));
  cleanup_upload_copy(src, copy);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(src));
  cleanup_upload_copy(src, copy);  // already gone: no error
}

}  // namespace
}  // namespace ovira::evidence
