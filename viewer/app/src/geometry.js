// Where a window's image goes on the page and how page positions map back into the window.

// The size a view gives its image, as CSS pixels on the page and as the canvas backing store in
// device pixels. An image that fits the box is shown at exactly one device pixel per image pixel
// (nothing is resampled, whatever the devicePixelRatio); a larger one is scaled down to the
// largest size with its aspect ratio that fits. The backing store is always a whole number of
// device pixels and the CSS size that number divided by the ratio, so the page draws the canvas
// without resampling it.
export function fitRect(boxWidth, boxHeight, imageWidth, imageHeight, devicePixelRatio = 1) {
  if (!(boxWidth > 0) || !(boxHeight > 0) || !(imageWidth > 0) || !(imageHeight > 0)) {
    return { cssWidth: 0, cssHeight: 0, pixelWidth: 0, pixelHeight: 0 };
  }
  const ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
  const scale = Math.min(1, (boxWidth * ratio) / imageWidth, (boxHeight * ratio) / imageHeight);
  const pixelWidth = scale === 1 ? imageWidth : Math.max(1, Math.floor(imageWidth * scale));
  const pixelHeight = scale === 1 ? imageHeight : Math.max(1, Math.floor(imageHeight * scale));
  return { cssWidth: pixelWidth / ratio, cssHeight: pixelHeight / ratio, pixelWidth, pixelHeight };
}

// A page position (clientX/clientY) over the view's on-page rectangle (getBoundingClientRect)
// to the window's own coordinates, relative to its top-left corner, in the window's units
// (`windowWidth` x `windowHeight`): the whole unit the pointer is over. The result is kept inside
// the window, so a drag that leaves the view never reaches whatever lies beside the window on
// the host's screen. Device pixel ratio and canvas backing size do not enter: both sides of the
// ratio are CSS pixels.
export function viewToWindow(clientX, clientY, rect, windowWidth, windowHeight) {
  if (!(rect.width > 0) || !(rect.height > 0)) return null;
  const x = Math.floor(((clientX - rect.left) / rect.width) * windowWidth);
  const y = Math.floor(((clientY - rect.top) / rect.height) * windowHeight);
  return {
    x: clamp(x, 0, Math.max(0, windowWidth - 1)),
    y: clamp(y, 0, Math.max(0, windowHeight - 1)),
  };
}

// How many image pixels make one window unit. A host may capture at the screen's pixel density
// while its input events count the window's own units (points on a high-density Mac screen):
// the image is then a whole multiple of the window's announced size on both axes. Null when the
// two do not fit together, for example when the window has been resized since it was announced.
export function pixelsPerUnit(imageWidth, imageHeight, announcedWidth, announcedHeight) {
  if (!(announcedWidth > 0) || !(announcedHeight > 0)) return null;
  for (const k of [1, 2, 3, 4]) {
    if (Math.abs(imageWidth - k * announcedWidth) <= k && Math.abs(imageHeight - k * announcedHeight) <= k) return k;
  }
  return null;
}

// Whether a picture has the announced window's shape (within 1 %): a video the encoder sends
// smaller than the window, on a narrow link, still shows the whole window.
export function sameShape(imageWidth, imageHeight, announcedWidth, announcedHeight) {
  if (!(imageWidth > 0) || !(imageHeight > 0) || !(announcedWidth > 0) || !(announcedHeight > 0)) return false;
  const ratio = (imageWidth / imageHeight) / (announcedWidth / announcedHeight);
  return Math.abs(ratio - 1) <= 0.01;
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}
