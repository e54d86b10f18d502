/*
 * Reads the pixels of one window into an RGBA image. It uses Composite off-screen storage when the
 * server offers version 0.2 or later, and MIT-SHM transfer when it offers 1.2 or later. capture
 * calls prepare, which caches per window whether it was redirected and its geometry, then
 * capture_once, which sends one batch of requests and checks that the window did not change
 * meanwhile. A changed window updates the cache and is retried, up to kAttempts times. The shared
 * segment grows on demand in ensure_shm_capacity and is detached by release_shm, which also runs
 * on destruction.
 */
#include "platform/x11/window_capture.hpp"

#include "platform/image_limits.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/shm.h>

#include <fmt/format.h>

#include "vantrel/core/log.hpp"

namespace vantrel_host::platform::x11 {
namespace {

const vantrel::log::Logger kLog{"vantrel_host::platform::x11"};

// A window that changes size faster than it can be read is given up after this many tries.
constexpr int kAttempts = 4;
// Segment sizes are rounded up to multiples of this: a 1920x1080 frame needs 8,294,400 bytes and
// gets 8,388,608, so small size changes reuse the segment.
constexpr std::size_t kShmGranule = 1 << 20;

Error not_found(xcb_window_t window) { return Error(fmt::format("Window {} does not exist", window)); }

Error not_viewable(xcb_window_t window) {
  return Error(fmt::format("Window {} is not viewable (unmapped or minimised)", window));
}

// Gives nullptr when the server lists no pixmap format for that depth.
const xcb_format_t* pixmap_format(const xcb_setup_t* setup, std::uint8_t depth) {
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data;
  }
  return nullptr;
}

const xcb_visualtype_t* find_visual(const xcb_screen_t& screen, xcb_visualid_t id) {
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == id) return v.data;
    }
  }
  return nullptr;
}

}  // namespace

WindowCapturer::WindowCapturer(XcbConnection& connection) : connection_(connection) {
  // LSBFirst servers give B, G, R, X bytes per pixel; any other byte order is treated as X, R, G,
  // B.
  layout_ = xcb_get_setup(connection.get())->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST ? PixelLayout::Bgrx
                                                                                          : PixelLayout::Xrgb;
  xcb_connection_t* c = connection.get();
  if (has_extension(connection, &xcb_composite_id)) {
    // Naming a window's storage needs Composite 0.2.
    const auto cookie = xcb_composite_query_version(c, 0, 4);
    auto version = connection.wait<xcb_composite_query_version_reply_t>(cookie.sequence);
    // A failed query leaves Composite off.
    composite_ = version && ((*version)->major_version > 0 || (*version)->minor_version >= 2);
  }
  if (has_extension(connection, &xcb_shm_id)) {
    // Segments are passed as file descriptors, which needs MIT-SHM 1.2.
    const auto cookie = xcb_shm_query_version(c);
    auto version = connection.wait<xcb_shm_query_version_reply_t>(cookie.sequence);
    shm_ = version && ((*version)->major_version > 1 ||
                       ((*version)->major_version == 1 && (*version)->minor_version >= 2));
  }
  kLog.debug("Capturing windows of X display {} with {}", vantrel::log::debug_quoted(connection.display()),
             method());
}

WindowCapturer::~WindowCapturer() { release_shm(); }

std::string WindowCapturer::method() const {
  if (composite_) return shm_ ? "Composite + MIT-SHM" : "Composite + GetImage";
  return shm_ ? "MIT-SHM" : "GetImage";
}

Result<CapturedImage> WindowCapturer::capture(xcb_window_t window) {
  CapturedImage image;
  if (auto captured = capture(window, image); !captured) return captured.error();
  return image;
}

Status WindowCapturer::capture(xcb_window_t window, CapturedImage& image) {
  // Reset on every call, so the flag tells only whether this call's prepare redirected the window.
  redirected_now_ = false;
  discard_events();
  // Each attempt goes through prepare again, which answers from the cache unless capture_once
  // cleared the depth or the redirected flag.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto known = prepare(window);
    if (!known) return known.error();
    auto outcome = capture_once(window, **known, image);
    if (!outcome) return outcome.error();
    if (*outcome == Attempt::Done) return {};
  }
  // After kAttempts changed reads, the reason recorded by the last retry is returned.
  return retry_reason_.context(fmt::format("Window {} kept changing while it was read", window));
}

Result<WindowCapturer::Known*> WindowCapturer::prepare(xcb_window_t window) {
  auto found = known_.find(window);
  // The cache is used only when the depth is known (0 means the format must be read again) and,
  // with Composite, the window is already redirected.
  if (found != known_.end() && (!composite_ || found->second.redirected) && found->second.geometry.depth != 0) {
    return &found->second;
  }
  // Keeps the earlier entry's fields, notably redirected, so a window that is already redirected
  // is not redirected twice.
  Known known = found != known_.end() ? found->second : Known{};
  xcb_connection_t* c = connection_.get();
  const bool redirect = composite_ && !known.redirected;
  xcb_void_cookie_t redirect_cookie{};
  // All three requests go out before any reply is awaited, so this costs one round trip.
  if (redirect) redirect_cookie = xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  const auto geometry_cookie = xcb_get_geometry(c, window);
  const auto attributes_cookie = xcb_get_window_attributes(c, window);
  const Status redirected = redirect ? connection_.status_of(redirect_cookie) : Status{};
  auto geometry = connection_.wait<xcb_get_geometry_reply_t>(geometry_cookie.sequence);
  auto attributes = connection_.wait<xcb_get_window_attributes_reply_t>(attributes_cookie.sequence);
  // A broken connection is reported as lost rather than as a missing window.
  if (connection_.broken()) return connection_.lost();
  if (!geometry || !attributes) {
    known_.erase(window);
    return not_found(window);
  }
  // A redirect failure is reported only once the window is known to exist.
  if (!redirected) {
    return redirected.error().context(fmt::format("Window {} cannot be redirected off screen", window));
  }
  if (auto format = check_format(window, (*geometry)->depth, (*attributes)->visual); !format) return format.error();
  if (redirect) {
    // The off-screen storage of a window redirected just now may not hold all of its pixels
    // yet: ask the application to paint it again, as it does when the window is uncovered.
    xcb_clear_area(c, 1, window, 0, 0, 0, 0);
    xcb_flush(c);
    redirected_now_ = true;
  }
  if (auto size = check_image_size((*geometry)->width, (*geometry)->height); !size) {
    return size.error().context(fmt::format("Window {} cannot be captured", window));
  }
  // Follows composite_, so without Composite the flag stays false and the cache check at the top
  // ignores it.
  known.redirected = composite_;
  known.geometry = {(*geometry)->width, (*geometry)->height, (*geometry)->border_width, (*geometry)->depth};
  // Stored before returning, so the next capture of this window skips these requests.
  return &(known_[window] = known);
}

Status WindowCapturer::check_format(xcb_window_t window, std::uint8_t depth, xcb_visualid_t visual_id) const {
  const xcb_format_t* format = pixmap_format(xcb_get_setup(connection_.get()), depth);
  const xcb_visualtype_t* visual = find_visual(connection_.screen(), visual_id);
  // Only 32-bit pixels with 8-bit red, green and blue at these masks pass, which are the layouts
  // convert_to_rgba handles.
  const bool readable = (depth == 24 || depth == 32) && format != nullptr && format->bits_per_pixel == 32 &&
                        visual != nullptr && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
                        visual->blue_mask == 0xff;
  if (readable) return {};
  return Error(fmt::format("Window {} has a pixel format this program cannot read (depth {}, visual {:#x})", window,
                           depth, visual_id));
}

Result<WindowCapturer::Attempt> WindowCapturer::capture_once(xcb_window_t window, Known& known, CapturedImage& out) {
  xcb_connection_t* c = connection_.get();
  const Geometry expected = known.geometry;
  const xcb_format_t* format = pixmap_format(xcb_get_setup(c), expected.depth);
  // Worked example: width 1000 with a pad of 32 gives (32000 + 31) / 32 * 32 / 8 = 4000 bytes per
  // row.
  const std::size_t pad = format->scanline_pad;
  const std::size_t stride = (expected.width * std::size_t{32} + pad - 1) / pad * pad / 8;
  const std::size_t bytes = stride * expected.height;
  // If no segment can be had, MIT-SHM is turned off for good and this same attempt reads with
  // GetImage.
  if (shm_ && !ensure_shm_capacity(bytes)) {
    shm_ = false;
    kLog.debug("MIT-SHM segment unavailable; capturing with {}", method());
  }

  // One batch: the window's geometry, its storage named and read, then its state afterwards.
  const auto geometry_cookie = xcb_get_geometry(c, window);
  xcb_drawable_t source = window;
  std::int16_t x = 0, y = 0;
  xcb_void_cookie_t name_cookie{}, free_cookie{};
  xcb_get_geometry_cookie_t storage_cookie{};
  if (composite_) {
    // A fresh pixmap id naming the window's current storage; it is freed in the same batch, after
    // the image request is queued.
    source = xcb_generate_id(c);
    name_cookie = xcb_composite_name_window_pixmap_checked(c, window, source);
    storage_cookie = xcb_get_geometry(c, source);
    // The named storage includes the border, so the read starts at (border, border) to take only
    // the interior.
    x = y = static_cast<std::int16_t>(expected.border);
  }
  // A plane mask of all ones takes every bit of each pixel; ZPixmap gives packed pixels.
  const unsigned int image_sequence =
      shm_ ? xcb_shm_get_image(c, source, x, y, expected.width, expected.height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                               shm_segment_, 0)
                 .sequence
           : xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, source, x, y, expected.width, expected.height, ~0u).sequence;
  if (composite_) free_cookie = xcb_free_pixmap_checked(c, source);
  const auto attributes_cookie = xcb_get_window_attributes(c, window);

  // Every reply is collected, whatever the outcome.
  auto geometry = connection_.wait<xcb_get_geometry_reply_t>(geometry_cookie.sequence);
  const Status named = composite_ ? connection_.status_of(name_cookie) : Status{};
  auto storage = composite_ ? connection_.wait<xcb_get_geometry_reply_t>(storage_cookie.sequence)
                            : Result<Reply<xcb_get_geometry_reply_t>>(Reply<xcb_get_geometry_reply_t>());
  Reply<xcb_shm_get_image_reply_t> shm_image;
  Reply<xcb_get_image_reply_t> plain_image;
  Status read;
  if (shm_) {
    auto reply = connection_.wait<xcb_shm_get_image_reply_t>(image_sequence);
    if (reply) shm_image = std::move(reply).value();
    else read = reply.error();
  } else {
    auto reply = connection_.wait<xcb_get_image_reply_t>(image_sequence);
    if (reply) plain_image = std::move(reply).value();
    else read = reply.error();
  }
  // Freeing fails when naming did; that needs no report.
  if (composite_) (void)connection_.status_of(free_cookie);
  auto attributes = connection_.wait<xcb_get_window_attributes_reply_t>(attributes_cookie.sequence);
  if (connection_.broken()) return connection_.lost();

  if (!attributes || !geometry) {
    known_.erase(window);
    return not_found(window);
  }
  // An unmapped or minimised window ends the capture instead of being retried.
  if ((*attributes)->map_state != XCB_MAP_STATE_VIEWABLE) return not_viewable(window);
  const Geometry now{(*geometry)->width, (*geometry)->height, (*geometry)->border_width, (*geometry)->depth};
  // Zeroing the depth makes the next prepare read the geometry and pixel format again.
  if (now.depth != expected.depth) {
    known.geometry.depth = 0;  // read the format again
    retry_reason_ = Error(fmt::format("its depth changed from {} to {}", expected.depth, now.depth));
    return Attempt::Retry;
  }
  // Clearing redirected makes the next prepare redirect the window again.
  if (!named) {
    // A viewable window whose storage cannot be named is not redirected (any more), for
    // example a new window that reuses the id of one captured before.
    known.redirected = false;
    retry_reason_ = named.error().context("its off-screen storage could not be named");
    return Attempt::Retry;
  }
  // The new size is cached, so the next attempt reads at that size without going through prepare's
  // requests.
  if (now != expected) {
    known.geometry = now;
    retry_reason_ = Error(fmt::format("its size changed from {}x{} to {}x{}", expected.width, expected.height,
                                      now.width, now.height));
    return Attempt::Retry;
  }
  if (composite_) {
    // The window was resized between the two geometry requests: the named storage has the new size.
    const bool same_size = storage && *storage && (*storage)->width == expected.width + 2 * expected.border &&
                           (*storage)->height == expected.height + 2 * expected.border;
    if (!same_size) {
      retry_reason_ = Error("it was resized while it was read");
      return Attempt::Retry;
    }
  }
  // Checked after the change tests, so a read that failed because the window changed is retried
  // instead of reported.
  if (!read) return read.error().context(fmt::format("Failed to read the image of window {}", window));

  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  if (shm_) {
    data = shm_data_;
    // With SHM, the pixels are in the mapped segment and the reply carries only their size.
    length = shm_image->size;
  } else {
    data = xcb_get_image_data(plain_image.get());
    length = static_cast<std::size_t>(xcb_get_image_data_length(plain_image.get()));
  }
  // convert_to_rgba reads height rows of stride bytes, so a shorter image is refused here.
  if (length < bytes) {
    return Error(fmt::format("The image of window {} holds {} bytes, {}x{} needs {}", window, length,
                             expected.width, expected.height, bytes));
  }
  out.width = expected.width;
  out.height = expected.height;
  out.data.resize(std::size_t{expected.width} * expected.height * 4);
  convert_to_rgba(data, stride, expected.width, expected.height, layout_, out.data.data());
  return Attempt::Done;
}

bool WindowCapturer::ensure_shm_capacity(std::size_t bytes) {
  // An existing segment is kept while it is big enough; a larger need replaces it.
  if (shm_data_ != nullptr && shm_size_ >= bytes) return true;
  release_shm();
  const std::size_t size = (bytes + kShmGranule - 1) / kShmGranule * kShmGranule;
  // MFD_CLOEXEC keeps the descriptor out of child processes.
  const int fd = memfd_create("vantrel-capture", MFD_CLOEXEC);
  if (fd < 0) return false;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return false;
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    close(fd);
    return false;
  }
  const std::uint32_t segment = xcb_generate_id(connection_.get());
  // XCB closes the descriptor once it has been sent.
  const Status attached = connection_.check(xcb_shm_attach_fd_checked(connection_.get(), segment, fd, 0));
  if (!attached) {
    munmap(data, size);
    return false;
  }
  shm_segment_ = segment;
  shm_data_ = static_cast<std::uint8_t*>(data);
  shm_size_ = size;
  return true;
}

void WindowCapturer::release_shm() {
  if (shm_data_ == nullptr) return;
  // Detaches only over a live connection; the local mapping is unmapped in every case.
  if (!connection_.broken()) {
    xcb_shm_detach(connection_.get(), shm_segment_);
    connection_.flush();
  }
  munmap(shm_data_, shm_size_);
  shm_data_ = nullptr;
  shm_size_ = 0;
}

void WindowCapturer::discard_events() {
  // The capture asks for no events; what arrives for it are errors of requests whose outcome did
  // not matter (a detach after a lost window, for example). Whatever else arrived goes to the
  // connection's handler.
  connection_.dispatch_events();
}

}  // namespace vantrel_host::platform::x11
