#!/usr/bin/python3
"""An independent icon rendering with pydicom and numpy, for comparison with dbrecover's.

    reference_icon.py render DICOM_FILE OUT.pnm
        Writes the 148 x 148 icon of the first frame as a binary PGM (grey) or PPM
        (colour): the pixel array; palette colours through pydicom's lookup; more than
        8 bits through the file's window (rescaled units), else a min-max window;
        MONOCHROME1 inverted; nearest-neighbour reduction with one factor for both
        directions, upright, the unused part black.

    reference_icon.py palette BASE_FILE OUT_FILE BITS
        Writes a PALETTE COLOR image of 8-bit samples made from the base file's pixels,
        with the "hotiron" palette in lookup tables of BITS (8 or 16) bits per entry, in
        implicit VR little endian.

    reference_icon.py monochrome1 BASE_FILE OUT_FILE
        Writes the base file with its samples inverted and marked MONOCHROME1, so that it
        shows the same picture.

    reference_icon.py narrow BASE_FILE OUT_FILE ALLOCATED
        Writes the base file's first frame as 8-bit samples (its range stretched to 0 to
        255) in ALLOCATED (8 or 16) bits, Bits Stored 8, unsigned, without window or
        rescale, uncompressed in explicit VR little endian.

    reference_icon.py allocate FILE OUT_FILE BITS
        Writes the file with Bits Allocated BITS and nothing else changed (compressed pixel
        data stays as it is): a JPEG-LS file of 8-bit samples with Bits Allocated 16, as
        encoders that write the stream precision as Bits Stored make it.

    reference_icon.py enlarge BASE_FILE OUT_FILE FACTOR [rgb]
        Writes the base file's first frame FACTOR times as wide and high, interpolated
        linearly (a smooth picture), uncompressed in explicit VR little endian; with
        "rgb" a grey base becomes an 8-bit RGB picture (its grey, inverted and halved).
"""
import os
import sys

import numpy as np
import pydicom
from pydicom.pixel_data_handlers.util import apply_color_lut

ICON = 148


def first_frame(ds):
    arr = ds.pixel_array
    frames = int(ds.get("NumberOfFrames", 1) or 1)
    return arr[0] if frames > 1 else arr


def first_value(v):
    return float(v[0]) if isinstance(v, pydicom.multival.MultiValue) else float(v)


def to_8bit(ds, arr):
    photometric = ds.PhotometricInterpretation
    if photometric == "PALETTE COLOR":
        rgb = apply_color_lut(arr, ds)
        bits = ds.RedPaletteColorLookupTableDescriptor[2]
        return (rgb >> 8).astype(np.uint8) if bits == 16 else rgb.astype(np.uint8)
    if ds.SamplesPerPixel == 3:
        return arr.astype(np.uint8)
    if ds.BitsAllocated > 8:
        values = arr.astype(np.float64) * float(ds.get("RescaleSlope", 1)) + float(
            ds.get("RescaleIntercept", 0))
        if "WindowCenter" in ds and "WindowWidth" in ds:
            centre = first_value(ds.WindowCenter)
            width = first_value(ds.WindowWidth)
            low = centre - width / 2
        else:
            low, width = values.min(), max(values.max() - values.min(), 1)
        grey = np.clip((values - low) / width * 255.0, 0, 255).astype(np.uint8)
    else:
        grey = arr.astype(np.uint8)
    if photometric == "MONOCHROME1":
        grey = 255 - grey
    return grey


def reduce(img):
    h, w = img.shape[:2]
    f = np.float32(max(w, h)) / np.float32(ICON)
    out = np.zeros((ICON, ICON) + img.shape[2:], dtype=np.uint8)
    for d in range(ICON):
        r = int(np.float32(d) * f)
        if r >= h:
            continue
        for x in range(ICON):
            c = int(np.float32(x) * f)
            if c < w:
                out[d, x] = img[r, c]
    return out


def render(path, out_path):
    ds = pydicom.dcmread(path)
    icon = reduce(to_8bit(ds, first_frame(ds)))
    with open(out_path, "wb") as out:
        magic = b"P6" if icon.ndim == 3 else b"P5"
        out.write(magic + b"\n%d %d\n255\n" % (ICON, ICON))
        out.write(icon.tobytes())


def palette(base, out_path, bits):
    ds = pydicom.dcmread(base)
    arr = first_frame(ds).astype(np.float64)
    samples = ((arr - arr.min()) / max(arr.max() - arr.min(), 1) * 255).astype(np.uint8)
    pal = pydicom.dcmread(os.path.join(os.path.dirname(pydicom.__file__), "data", "palettes",
                                       "hotiron.dcm"))
    for i, colour in enumerate(("Red", "Green", "Blue")):
        raw = getattr(pal, colour + "PaletteColorLookupTableData")
        entries = np.resize(np.frombuffer(raw, dtype=np.uint8).astype(np.uint16), 256)
        if bits == 16:
            entries = entries * 257
        ds.add_new(0x00281101 + i, "US", [256, 0, bits])
        ds.add_new(0x00281201 + i, "OW", entries.astype("<u2").tobytes())
    for keyword in ("WindowCenter", "WindowWidth", "RescaleIntercept", "RescaleSlope",
                    "SmallestImagePixelValue", "LargestImagePixelValue"):
        if keyword in ds:
            delattr(ds, keyword)
    ds.Modality = "OT"
    ds.PhotometricInterpretation = "PALETTE COLOR"
    ds.BitsAllocated = 8
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = samples.tobytes()
    ds["PixelData"].VR = "OB"
    # Implicit VR little endian, as palette images of the archive's modalities come.
    ds.file_meta.TransferSyntaxUID = pydicom.uid.ImplicitVRLittleEndian
    ds.is_implicit_VR = True
    ds.is_little_endian = True
    ds.save_as(out_path)


def monochrome1(base, out_path):
    ds = pydicom.dcmread(base)
    arr = first_frame(ds)
    inverted = int(arr.max()) + int(arr.min()) - arr.astype(np.int64)
    ds.PixelData = inverted.astype(arr.dtype).tobytes()
    ds.PhotometricInterpretation = "MONOCHROME1"
    for keyword in ("WindowCenter", "WindowWidth", "SmallestImagePixelValue",
                    "LargestImagePixelValue"):
        if keyword in ds:
            delattr(ds, keyword)
    ds.save_as(out_path)


def narrow(base, out_path, allocated):
    ds = pydicom.dcmread(base)
    arr = first_frame(ds).astype(np.float64)
    samples = np.rint((arr - arr.min()) / max(arr.max() - arr.min(), 1) * 255)
    for keyword in ("WindowCenter", "WindowWidth", "RescaleIntercept", "RescaleSlope",
                    "SmallestImagePixelValue", "LargestImagePixelValue"):
        if keyword in ds:
            delattr(ds, keyword)
    if "NumberOfFrames" in ds:
        del ds.NumberOfFrames
    ds.BitsAllocated = allocated
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = samples.astype(np.uint8 if allocated == 8 else "<u2").tobytes()
    ds["PixelData"].VR = "OB" if allocated == 8 else "OW"
    ds.file_meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(out_path)


def allocate(path, out_path, bits):
    ds = pydicom.dcmread(path)
    ds.BitsAllocated = bits
    ds.save_as(out_path)


def enlarge(base, out_path, factor, rgb=False):
    ds = pydicom.dcmread(base)
    arr = first_frame(ds).astype(np.float64)
    if rgb:
        grey = (arr - arr.min()) / max(arr.max() - arr.min(), 1) * 255
        arr = np.stack([grey, 255 - grey, grey / 2], axis=-1)
        ds.PhotometricInterpretation = "RGB"
        ds.SamplesPerPixel = 3
        ds.PlanarConfiguration = 0
        ds.BitsAllocated = ds.BitsStored = 8
        ds.HighBit = 7
        ds.PixelRepresentation = 0
        for keyword in ("WindowCenter", "WindowWidth", "RescaleIntercept", "RescaleSlope",
                        "SmallestImagePixelValue", "LargestImagePixelValue"):
            if keyword in ds:
                delattr(ds, keyword)
    rows, columns = arr.shape[0], arr.shape[1]
    ys = np.clip((np.arange(rows * factor) + 0.5) / factor - 0.5, 0, rows - 1)
    xs = np.clip((np.arange(columns * factor) + 0.5) / factor - 0.5, 0, columns - 1)
    y0 = np.floor(ys).astype(int)
    x0 = np.floor(xs).astype(int)
    y1 = np.minimum(y0 + 1, rows - 1)
    x1 = np.minimum(x0 + 1, columns - 1)
    wy = (ys - y0).reshape(-1, 1)
    wx = (xs - x0).reshape(1, -1)
    if arr.ndim == 3:
        wy = wy[..., np.newaxis]
        wx = wx[..., np.newaxis]
    top = arr[y0][:, x0] * (1 - wx) + arr[y0][:, x1] * wx
    bottom = arr[y1][:, x0] * (1 - wx) + arr[y1][:, x1] * wx
    big = np.rint(top * (1 - wy) + bottom * wy).astype(np.uint8 if rgb else first_frame(ds).dtype)
    ds.Rows, ds.Columns = big.shape[0], big.shape[1]
    if "NumberOfFrames" in ds:
        del ds.NumberOfFrames
    ds.PixelData = big.tobytes()
    ds["PixelData"].VR = "OB" if rgb else ds["PixelData"].VR
    ds.file_meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(out_path)


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "render":
        render(sys.argv[2], sys.argv[3])
    elif command == "palette":
        palette(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif command == "monochrome1":
        monochrome1(sys.argv[2], sys.argv[3])
    elif command == "narrow":
        narrow(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif command == "allocate":
        allocate(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif command == "enlarge":
        enlarge(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:] == ["rgb"])
    else:
        sys.exit("unknown command " + command)
