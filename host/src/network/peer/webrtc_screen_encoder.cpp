/*
 * Wraps libvpx as a WebRTC VP9 encoder tuned for screen content, and supplies an encoder factory
 * that sends VP9 profile 0 and profile 1 requests to it and every other format to the built-in
 * factory. Each Encode call takes the frame's planes and compares them block by block with a
 * packed copy of the last delivered picture. It then asks the planner to skip, send a key picture,
 * code the changed blocks or top them off. From that plan it sets libvpx's active map, quantizer
 * range and drop threshold, encodes, and delivers the output with VP9 flexible-mode info that
 * names the previous picture as the only reference. InitEncode and RegisterEncodeCompleteCallback
 * must come before Encode. A resolution change reopens the encoder and forces a key picture.
 */
#include "network/peer/webrtc_screen_encoder.hpp"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "api/video/color_space.h"
#include "api/video/encoded_image.h"
#include "api/video/i444_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/vp9_profile.h"
#include "libyuv/convert_from.h"
#include "modules/video_coding/codecs/vp9/include/vp9_globals.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "network/peer/peer_events.hpp"
#include "network/peer/screen_blocks.hpp"
#include "rtc_base/time_utils.h"

namespace vantrel_host::network::detail {
namespace {

// libvpx's quantizer scale is 0..63. Changes are coded anywhere in [kCoarseMinQ, kCoarseMaxQ] as
// the rate control decides (a big change at a low rate comes out coarse but on time); top-off
// slices at kFineQ, where text is as sharp as the window's own pixels to the eye.
constexpr unsigned kCoarseMinQ = 4;
constexpr unsigned kCoarseMaxQ = 56;
constexpr unsigned kFineQ = 2;
// libvpx drops a change when its buffer runs this low (percent): see open().
constexpr unsigned kChangeDropThreshold = 30;
// libvpx's real-time speed (5 fastest-but-good .. 9 fastest): screen content at 30 fps on one core.
constexpr int kSpeed = 9;
// RTP's 90 kHz video clock is also the libvpx timebase (see open()), so pts counts RTP ticks: at
// 30 fps each picture advances it by 3000.
constexpr int kRtpClockHz = 90000;
// The window sources' colour conversion (libyuv's): BT.601, studio range.
const webrtc::ColorSpace kBt601(webrtc::ColorSpace::PrimaryID::kSMPTE170M, webrtc::ColorSpace::TransferID::kSMPTE170M,
                                webrtc::ColorSpace::MatrixID::kSMPTE170M, webrtc::ColorSpace::RangeID::kLimited);

// full_chroma selects VP9 profile 1 with 4:4:4 planes; otherwise profile 0 with 4:2:0. The choice
// is fixed for the encoder's lifetime.
class ScreenVp9Encoder final : public webrtc::VideoEncoder {
 public:
  explicit ScreenVp9Encoder(bool full_chroma) : full_chroma_(full_chroma) {}
  ~ScreenVp9Encoder() override { Release(); }

  // Rejects pictures smaller than 2x2 and uses at most two threads. startBitrate is in kbps with a
  // floor of 100, so a start rate of 0 becomes 100000 bps. Any encoder already open is destroyed
  // before the new one opens.
  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    if (codec == nullptr || codec->width < 2 || codec->height < 2) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    Release();
    codec_ = *codec;
    threads_ = std::clamp(settings.number_of_cores, 1, 2);
    bitrate_bps_ = std::max<std::uint32_t>(codec->startBitrate, 100) * 1000;
    frame_rate_ = codec->maxFramerate > 0 ? codec->maxFramerate : 30;
    return open(codec->width, codec->height);
  }

  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  // Can be called repeatedly and is also run by the destructor: open_ keeps vpx_codec_destroy from
  // running twice on the same context.
  int32_t Release() override {
    if (open_) vpx_codec_destroy(&encoder_);
    open_ = false;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  // Rates are stored even while closed, so the next open() uses them. A zero bitrate leaves the
  // live config untouched. Otherwise the target is floored at 30 kbps: 25000 bps gives 25, which
  // is raised to 30.
  void SetRates(const RateControlParameters& parameters) override {
    bitrate_bps_ = parameters.bitrate.get_sum_bps();
    if (parameters.framerate_fps > 0) frame_rate_ = parameters.framerate_fps;
    if (!open_ || bitrate_bps_ == 0) return;
    config_.rc_target_bitrate = std::max<std::uint32_t>(bitrate_bps_ / 1000, 30);
    apply_config();
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.supports_native_handle = false;
    info.implementation_name = full_chroma_ ? "vantrel-screen-vp9-444" : "vantrel-screen-vp9";
    // Big changes can overshoot the rate: the library may drop pictures on top of the encoder.
    info.has_trusted_rate_controller = false;
    info.is_hardware_accelerated = false;
    info.supports_simulcast = false;
    info.scaling_settings = VideoEncoder::ScalingSettings::kOff;
    info.requested_resolution_alignment = 1;
    // The preferred format is the one planes_of can pass to libvpx without conversion.
    if (full_chroma_) {
      info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kI444};
    } else {
      info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kI420};
    }
    return info;
  }

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frame_types) override {
    if (!open_ || callback_ == nullptr) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    const bool key_requested =
        frame_types != nullptr && std::any_of(frame_types->begin(), frame_types->end(), [](auto type) {
          return type == webrtc::VideoFrameType::kVideoFrameKey;
        });
    // Picture holds a reference to the buffer it reads from, so the plane pointers stay valid
    // until Encode returns.
    Picture picture = planes_of(frame);
    if (!picture.valid) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    // Reopening clears previous_ and sets key_pending_, so a picture of a new size is always coded
    // as a key picture.
    if (picture.width != static_cast<int>(config_.g_w) || picture.height != static_cast<int>(config_.g_h)) {
      Release();
      if (const int reopened = open(picture.width, picture.height); reopened != WEBRTC_VIDEO_CODEC_OK) return reopened;
    }

    const screen::BlockGrid grid = screen::BlockGrid::of(picture.width, picture.height);
    // One byte per block, all zero unless a comparison below marks them. On the first picture
    // there is no copy to compare with, and the key flag covers that case.
    changed_.assign(grid.size(), 0);
    if (previous_.size() == 3) {
      for (int plane = 0; plane < 3; ++plane) {
        // keep() stores each plane packed, so the earlier copy's stride equals the plane width.
        const screen::Plane before{previous_[plane].data(), picture.planes[plane].width, picture.planes[plane].width,
                                   picture.planes[plane].height};
        // In 4:2:0 the chroma planes are half size, so a block spans half as many chroma samples.
        // For example, with 16-sample blocks that is 8 chroma samples.
        const int samples = plane == 0 || full_chroma_ ? screen::kBlockSize : screen::kBlockSize / 2;
        screen::mark_changed_blocks(picture.planes[plane], before, grid, samples, changed_);
      }
    }
    const auto now = std::chrono::milliseconds(rtc::TimeMillis());
    const bool key = key_requested || key_pending_ || previous_.size() != 3;
    screen::FramePlan plan = planner_.plan(changed_, grid, key, now, bitrate_bps_);
    // A skipped picture reaches neither libvpx nor the callback, and pts does not advance.
    if (plan.kind == screen::FrameKind::Skip) return WEBRTC_VIDEO_CODEC_OK;

    // What to code, and how finely.
    vpx_active_map_t map{};
    map.rows = static_cast<unsigned>(grid.rows);
    map.cols = static_cast<unsigned>(grid.columns);
    // A null active map marks every block active, which a key picture needs. Otherwise only the
    // blocks the plan marked are coded.
    map.active_map = plan.kind == screen::FrameKind::Key ? nullptr : plan.active.data();
    vpx_codec_control(&encoder_, VP8E_SET_ACTIVEMAP, &map);
    // A top-off slice keeps to its own budget and is never dropped; a change that would overrun
    // the link is (see open()).
    const bool fine = plan.kind == screen::FrameKind::TopOff;
    // Top-offs pin the quantizer at kFineQ with dropping off. Changes get the full coarse range
    // and can be dropped.
    set_quantizers(fine ? kFineQ : kCoarseMinQ, fine ? kFineQ : kCoarseMaxQ, fine ? 0u : kChangeDropThreshold);

    vpx_image_t image{};
    // vpx_img_wrap only lays out pointers for a packed image; the loop then points each plane and
    // stride at the frame's own memory without copying it.
    vpx_img_wrap(&image, full_chroma_ ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420, static_cast<unsigned>(picture.width),
                 static_cast<unsigned>(picture.height), 1, const_cast<std::uint8_t*>(picture.planes[0].data));
    for (int plane = 0; plane < 3; ++plane) {
      image.planes[plane] = const_cast<std::uint8_t*>(picture.planes[plane].data);
      image.stride[plane] = picture.planes[plane].stride;
    }
    image.cs = VPX_CS_BT_601;
    image.range = VPX_CR_STUDIO_RANGE;
    // Only the last picture is referenced: what a receiver needs is then exactly the previous
    // picture sent, which is what the packets say.
    vpx_enc_frame_flags_t flags = VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
    // A key picture uses only the force flag and drops the reference restrictions, since it refers
    // to nothing.
    if (plan.kind == screen::FrameKind::Key) flags = VPX_EFLAG_FORCE_KF;
    // The max keeps a zero frame rate from dividing by zero. For example, 90000 / 30 = 3000 ticks.
    const vpx_codec_pts_t duration = static_cast<vpx_codec_pts_t>(kRtpClockHz / std::max(1u, frame_rate_));
    pts_ += duration;
    if (vpx_codec_encode(&encoder_, &image, pts_, static_cast<unsigned long>(duration), flags, VPX_DL_REALTIME) !=
        VPX_CODEC_OK) {
      kLog.warn("The screen encoder failed: {}", vpx_codec_error_detail(&encoder_) ? vpx_codec_error_detail(&encoder_)
                                                                                     : vpx_codec_error(&encoder_));
      // After a failure the receiver may be out of step, so the next coded picture is a key
      // picture.
      key_pending_ = true;
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    output_.clear();
    bool is_key = false;
    vpx_codec_iter_t iterator = nullptr;
    // With zero lag each encode call returns its own output, which is gathered into one buffer.
    // Non-frame packets such as statistics are skipped.
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&encoder_, &iterator)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* bytes = static_cast<const std::uint8_t*>(packet->data.frame.buf);
      output_.insert(output_.end(), bytes, bytes + packet->data.frame.sz);
      is_key = is_key || (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    }
    // The planner is told the byte count even when it is zero, so it knows what reached the
    // receiver.
    planner_.encoded(plan, output_.size(), now);
    // No bytes means libvpx dropped the picture. The copy is not updated, so the next comparison
    // still holds the dropped change. A dropped key picture stays pending.
    if (output_.empty()) {
      if (plan.kind == screen::FrameKind::Key) key_pending_ = true;
      return WEBRTC_VIDEO_CODEC_OK;
    }
    key_pending_ = false;
    keep(picture);
    deliver(frame, picture, is_key);
    return WEBRTC_VIDEO_CODEC_OK;
  }

 private:
  // valid is false whenever the buffer is missing or could not be turned into I420.
  struct Picture {
    bool valid = false;
    int width = 0;
    int height = 0;
    screen::Plane planes[3];
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> holder;  // keeps the planes alive
  };

  // The frame's planes in the layout the encoder codes.
  Picture planes_of(const webrtc::VideoFrame& frame) {
    Picture picture;
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
    if (!buffer) return picture;
    picture.width = buffer->width();
    picture.height = buffer->height();
    if (full_chroma_) {
      const webrtc::I444BufferInterface* full = nullptr;
      if (buffer->type() == webrtc::VideoFrameBuffer::Type::kI444) {
        full = buffer->GetI444();
        picture.holder = buffer;
      } else {
        rtc::scoped_refptr<webrtc::I420BufferInterface> half = buffer->ToI420();
        if (!half) return picture;
        auto converted = webrtc::I444Buffer::Create(picture.width, picture.height);
        libyuv::I420ToI444(half->DataY(), half->StrideY(), half->DataU(), half->StrideU(), half->DataV(),
                           half->StrideV(), converted->MutableDataY(), converted->StrideY(), converted->MutableDataU(),
                           converted->StrideU(), converted->MutableDataV(), converted->StrideV(), picture.width,
                           picture.height);
        full = converted.get();
        picture.holder = converted;
      }
      picture.planes[0] = {full->DataY(), full->StrideY(), picture.width, picture.height};
      picture.planes[1] = {full->DataU(), full->StrideU(), picture.width, picture.height};
      picture.planes[2] = {full->DataV(), full->StrideV(), picture.width, picture.height};
    } else {
      rtc::scoped_refptr<webrtc::I420BufferInterface> half = buffer->ToI420();
      if (!half) return picture;
      const int chroma_width = (picture.width + 1) / 2, chroma_height = (picture.height + 1) / 2;
      picture.planes[0] = {half->DataY(), half->StrideY(), picture.width, picture.height};
      picture.planes[1] = {half->DataU(), half->StrideU(), chroma_width, chroma_height};
      picture.planes[2] = {half->DataV(), half->StrideV(), chroma_width, chroma_height};
      picture.holder = half;
    }
    picture.valid = true;
    return picture;
  }

  // Keeps a copy of the picture sent, to find what the next one changes.
  void keep(const Picture& picture) {
    previous_.resize(3);
    for (int plane = 0; plane < 3; ++plane) {
      const screen::Plane& source = picture.planes[plane];
      auto& copy = previous_[plane];
      copy.resize(static_cast<std::size_t>(source.width) * static_cast<std::size_t>(source.height));
      for (int row = 0; row < source.height; ++row) {
        std::memcpy(copy.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(source.width),
                    source.data + static_cast<std::ptrdiff_t>(row) * source.stride, static_cast<std::size_t>(source.width));
      }
    }
  }

  // The timestamp, capture time and rotation come from the input frame, not from pts. The colour
  // space falls back to BT.601 studio range when the frame does not state one.
  void deliver(const webrtc::VideoFrame& frame, const Picture& picture, bool is_key) {
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(output_.data(), output_.size()));
    image._encodedWidth = static_cast<std::uint32_t>(picture.width);
    image._encodedHeight = static_cast<std::uint32_t>(picture.height);
    image.SetTimestamp(frame.timestamp());
    image.capture_time_ms_ = frame.render_time_ms();
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image.rotation_ = frame.rotation();
    image.SetColorSpace(frame.color_space().value_or(kBt601));
    image.content_type_ = webrtc::VideoContentType::SCREENSHARE;
    image._frameType = is_key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    int qp = -1;
    // Reads the quantizer of the picture just coded on libvpx's 0..63 scale. It stays -1 if the
    // control does not fill it in.
    vpx_codec_control(&encoder_, VP8E_GET_LAST_QUANTIZER_64, &qp);
    image.qp_ = qp;

    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecVP9;
    info.end_of_picture = true;
    webrtc::CodecSpecificInfoVP9& vp9 = info.codecSpecific.VP9;
    // One layer in flexible mode: each picture names the one it refers to (the previous one).
    vp9.first_frame_in_picture = true;
    vp9.flexible_mode = true;
    vp9.inter_pic_predicted = !is_key;
    vp9.non_ref_for_inter_layer_pred = true;
    vp9.temporal_idx = webrtc::kNoTemporalIdx;
    vp9.temporal_up_switch = true;
    vp9.inter_layer_predicted = false;
    vp9.gof_idx = webrtc::kNoGofIdx;
    vp9.num_spatial_layers = 1;
    vp9.first_active_layer = 0;
    // The resolution is sent only on key pictures, which are where a receiver can start decoding.
    vp9.ss_data_available = is_key;
    vp9.spatial_layer_resolution_present = is_key;
    vp9.width[0] = static_cast<std::uint16_t>(picture.width);
    vp9.height[0] = static_cast<std::uint16_t>(picture.height);
    vp9.gof.num_frames_in_gof = 0;
    // A key picture refers to nothing. A delta picture refers to one picture, one step back
    // (p_diff 1).
    vp9.num_ref_pics = is_key ? 0 : 1;
    vp9.p_diff[0] = 1;
    callback_->OnEncodedImage(image, &info);
  }

  // Starts from libvpx's defaults, then uses one pass, CBR and zero lag so output comes out per
  // call. Buffer sizes are in milliseconds. open_ is set only after init succeeds. The quantizer
  // cache, previous copy and planner are reset to match the fresh encoder, and a key picture is
  // made pending.
  int open(int width, int height) {
    const vpx_codec_iface_t* interface = vpx_codec_vp9_cx();
    if (vpx_codec_enc_config_default(interface, &config_, 0) != VPX_CODEC_OK) return WEBRTC_VIDEO_CODEC_ERROR;
    config_.g_w = static_cast<unsigned>(width);
    config_.g_h = static_cast<unsigned>(height);
    config_.g_profile = full_chroma_ ? 1 : 0;
    config_.g_threads = static_cast<unsigned>(threads_);
    config_.g_timebase = {1, kRtpClockHz};
    config_.g_lag_in_frames = 0;
    config_.g_error_resilient = 0;
    config_.g_pass = VPX_RC_ONE_PASS;
    config_.rc_end_usage = VPX_CBR;
    config_.rc_target_bitrate = std::max<std::uint32_t>(bitrate_bps_ / 1000, 30);
    config_.rc_min_quantizer = kCoarseMinQ;
    config_.rc_max_quantizer = kCoarseMaxQ;
    config_.rc_undershoot_pct = 50;
    config_.rc_overshoot_pct = 50;
    config_.rc_buf_initial_sz = 500;
    config_.rc_buf_optimal_sz = 600;
    config_.rc_buf_sz = 1000;
    // A change that would overrun the link is dropped rather than queued in front of the audio:
    // the next picture is compared with the last one sent, so it carries the dropped change too
    // (and the pump repeats a picture that stands still).
    config_.rc_dropframe_thresh = kChangeDropThreshold;
    config_.rc_resize_allowed = 0;
    // Key pictures come only from VPX_EFLAG_FORCE_KF in Encode, never from libvpx's own schedule.
    config_.kf_mode = VPX_KF_DISABLED;
    if (vpx_codec_enc_init(&encoder_, interface, &config_, 0) != VPX_CODEC_OK) {
      kLog.warn("Failed to start the screen encoder ({}x{}): {}", width, height, vpx_codec_error(&encoder_));
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    open_ = true;
    vpx_codec_control(&encoder_, VP8E_SET_CPUUSED, kSpeed);
    vpx_codec_control(&encoder_, VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN);
    vpx_codec_control(&encoder_, VP9E_SET_AQ_MODE, 0);
    vpx_codec_control(&encoder_, VP9E_SET_ROW_MT, 1);
    vpx_codec_control(&encoder_, VP9E_SET_TILE_COLUMNS, threads_ > 1 ? 1 : 0);
    vpx_codec_control(&encoder_, VP9E_SET_NOISE_SENSITIVITY, 0);
    vpx_codec_control(&encoder_, VP8E_SET_STATIC_THRESHOLD, 0);
    vpx_codec_control(&encoder_, VP8E_SET_MAX_INTRA_BITRATE_PCT, 0);
    // The pictures are BT.601 in studio range (the window sources' conversion): said in the
    // stream, so that a decoder converts them back with the same matrix.
    vpx_codec_control(&encoder_, VP9E_SET_COLOR_SPACE, VPX_CS_BT_601);
    vpx_codec_control(&encoder_, VP9E_SET_COLOR_RANGE, VPX_CR_STUDIO_RANGE);
    // Keeps set_quantizers' cache in line with the config just applied.
    min_q_ = kCoarseMinQ;
    max_q_ = kCoarseMaxQ;
    previous_.clear();
    planner_ = screen::TopOffPlanner{};
    key_pending_ = true;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  // Runs for every coded picture but calls libvpx only on a switch. Going from a top-off (2, 2, 0)
  // to a change (4, 56, 30) applies once; a run of changes applies nothing more.
  void set_quantizers(unsigned min_q, unsigned max_q, unsigned drop_threshold) {
    if (min_q == min_q_ && max_q == max_q_ && drop_threshold == config_.rc_dropframe_thresh) return;
    min_q_ = min_q;
    max_q_ = max_q;
    config_.rc_min_quantizer = min_q;
    config_.rc_max_quantizer = max_q;
    config_.rc_dropframe_thresh = drop_threshold;
    apply_config();
  }

  // A refused config is only logged. config_ keeps the new values, so later comparisons treat them
  // as applied.
  void apply_config() {
    if (vpx_codec_enc_config_set(&encoder_, &config_) != VPX_CODEC_OK) {
      kLog.warn("The screen encoder refused new settings: {}", vpx_codec_error(&encoder_));
    }
  }

  const bool full_chroma_;
  webrtc::VideoCodec codec_{};
  webrtc::EncodedImageCallback* callback_ = nullptr;
  // Valid only while open_ is true.
  vpx_codec_ctx_t encoder_{};
  vpx_codec_enc_cfg_t config_{};
  bool open_ = false;
  int threads_ = 1;
  std::uint32_t bitrate_bps_ = 1'000'000;
  std::uint32_t frame_rate_ = 30;
  unsigned min_q_ = kCoarseMinQ;
  unsigned max_q_ = kCoarseMaxQ;
  vpx_codec_pts_t pts_ = 0;
  bool key_pending_ = true;
  screen::TopOffPlanner planner_;
  // Per-block change marks for the current picture, reused between calls.
  std::vector<std::uint8_t> changed_;
  // Packed copies of the last delivered picture's three planes, or empty when there is none.
  std::vector<std::vector<std::uint8_t>> previous_;
  std::vector<std::uint8_t> output_;
};

// Matches on the codec name only; the profile is checked separately.
bool is_vp9(const webrtc::SdpVideoFormat& format) { return format.name == "VP9"; }

class HostVideoEncoderFactory final : public webrtc::VideoEncoderFactory {
 public:
  // Adds VP9 profile 1 if the library does not offer it. It goes directly after the last VP9
  // entry: base() of the reverse iterator points one past that entry. If the list has no VP9
  // entry, it goes at the end.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<webrtc::SdpVideoFormat> formats = library_->GetSupportedFormats();
    const webrtc::SdpVideoFormat full_chroma(
        "VP9", {{webrtc::kVP9FmtpProfileId, webrtc::VP9ProfileToString(webrtc::VP9Profile::kProfile1)}});
    if (std::none_of(formats.begin(), formats.end(), [&](const auto& f) { return f.IsSameCodec(full_chroma); })) {
      // After the other VP9 formats, so that the library's codec list stays in its order.
      auto last_vp9 = std::find_if(formats.rbegin(), formats.rend(), is_vp9);
      formats.insert(last_vp9 == formats.rend() ? formats.end() : last_vp9.base(), full_chroma);
    }
    return formats;
  }

  // VP9 requests with profile 1 get the 4:4:4 screen encoder, and those with profile 0 get the
  // 4:2:0 one. Other VP9 profiles and all other codecs go to the built-in factory.
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    if (is_vp9(format)) {
      const auto profile = webrtc::ParseSdpForVP9Profile(format.parameters);
      if (profile == webrtc::VP9Profile::kProfile1) return make_screen_vp9_encoder(true);
      if (profile == webrtc::VP9Profile::kProfile0) return make_screen_vp9_encoder(false);
    }
    return library_->CreateVideoEncoder(format);
  }

 private:
  // The built-in factory supplies every format this factory does not handle itself.
  std::unique_ptr<webrtc::VideoEncoderFactory> library_ = webrtc::CreateBuiltinVideoEncoderFactory();
};

}  // namespace

// Also usable on its own, outside the factory, to build either variant directly.
std::unique_ptr<webrtc::VideoEncoder> make_screen_vp9_encoder(bool full_chroma) {
  return std::make_unique<ScreenVp9Encoder>(full_chroma);
}

// Each call builds its own factory, with its own built-in factory inside.
std::unique_ptr<webrtc::VideoEncoderFactory> make_host_video_encoder_factory() {
  return std::make_unique<HostVideoEncoderFactory>();
}

}  // namespace vantrel_host::network::detail
