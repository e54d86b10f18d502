// JPEG decoding off the main thread's critical path: ImageDecoder where the browser has it (the
// faster of the two here), createImageBitmap otherwise. Both results are drawable and must be
// released with `releaseImage`.

let useImageDecoder = typeof globalThis.ImageDecoder === 'function';

export async function decodeJpeg(bytes) {
  if (useImageDecoder) {
    let decoder;
    try {
      decoder = new globalThis.ImageDecoder({ data: bytes, type: 'image/jpeg' });
      const { image } = await decoder.decode();
      return image;
    } catch (error) {
      if (error?.name === 'NotSupportedError') useImageDecoder = false;
      else throw error;
    } finally {
      decoder?.close();
    }
  }
  return createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
}

export function imageSize(image) {
  return {
    width: image.displayWidth ?? image.width,
    height: image.displayHeight ?? image.height,
  };
}

export function releaseImage(image) {
  try {
    image?.close?.();
  } catch {
    // Already released.
  }
}
