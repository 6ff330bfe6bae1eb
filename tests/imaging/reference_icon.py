#!/usr/bin/python3
"""An independent icon rendering with pydicom and numpy, for comparison with dbrecover's.

    reference_icon.py render DICOM_FILE OUT.pnm
        Writes the 148 x 148 icon of the first frame as a binary PGM (grey) or PPM
        (colour): the pixel array; palette colours through pydicom's lookup; more than
        8 bits through the file's window (rescaled units), else a min-max window; 8-bit
        samples as they are (signed ones from -128, which is black);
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
    reference_icon.py deflate BASE_FILE OUT_FILE
        Writes the base file in the deflated explicit VR little endian transfer syntax.

    reference_icon.py iconpalette BASE_FILE OUT_FILE
        Writes the (grey) base file with an Icon Image Sequence whose 16 x 16 thumbnail is
        a PALETTE COLOR image with its own lookup tables, in explicit VR little endian.

    reference_icon.py ybr BASE_FILE OUT_FILE full|422
        Writes the base file's first frame (RGB, or grey made RGB) as uncompressed
        YBR_FULL or YBR_FULL_422 (Y Y Cb Cr for every two pixels of a row).

    reference_icon.py signed BASE_FILE OUT_FILE MODALITY [CENTRE WIDTH]
        Writes the base file's first frame in rescaled units as signed 16-bit samples
        (slope 1, intercept 0, Smallest Image Pixel Value as SS), with the given modality
        and window (none when not given).

    reference_icon.py signed8 BASE_FILE OUT_FILE
        Writes the base file's first frame as signed 8-bit samples (its range stretched to
        -128 to 127), without window or rescale, in explicit VR little endian.

    reference_icon.py rgb16 BASE_FILE OUT_FILE
        Writes the base file's first frame (RGB) as uncompressed 16-bit RGB samples.

    reference_icon.py planar1 BASE_FILE OUT_FILE
        Writes the (single-sample) base file with Planar Configuration 1 added.

    reference_icon.py allun BASE_FILE OUT_FILE
        Writes the base file in explicit VR little endian with every element of its data
        set marked UN (the value bytes as implicit VR little endian has them), as some
        converters write data sets.

    reference_icon.py studyuid BASE_FILE OUT_FILE missing|empty [SOP_INSTANCE_UID]
        Writes the base file without a Study Instance UID, or with an empty one (and with
        the given SOP Instance UID, if any).

    reference_icon.py floatonly BASE_FILE OUT_FILE
        Writes the base file with its pixel data replaced by Float Pixel Data (7FE0,0008)
        of the same rows and columns.

    reference_icon.py encode BASE_FILE OUT_FILE htj2k|htj2k-lossy|jxl|jxl-lossy|jxl-jpeg
        Writes the base file's first frame (grey moved to unsigned samples of the bits
        its range needs, or 8-bit RGB) compressed as High-Throughput JPEG 2000 (OpenJPH's
        ojph_compress) or JPEG XL (cjxl), and beside it OUT_FILE.ref.dcm, the same data
        set uncompressed, which the reference is rendered from. jxl-jpeg recompresses a
        JPEG of 8-bit samples (the transfer syntax of JPEG recompression).

    reference_icon.py rgb32 BASE_FILE OUT_FILE little|big FRAMES
        Writes the base file's first frame (RGB) FRAMES times as uncompressed 32-bit RGB
        samples, in explicit VR little or big endian.

    reference_icon.py palettebytes BASE_FILE OUT_FILE
        As palette with 8-bit entries, but each table's data one byte an entry (256
        bytes), as some writers pack them.

    reference_icon.py greypalette BASE_FILE OUT_FILE
        Writes the (grey) base file with palette descriptors and tables beside its
        MONOCHROME2 samples (a supplemental palette): its picture stays grey.

    reference_icon.py tinyslope BASE_FILE OUT_FILE SLOPE [window]
        Writes the (grey) base file with the rescale slope SLOPE (intercept 0); with
        "window", a window in those rescaled units over the samples' range (a fraction
        of a unit), else none.
"""
import os
import sys

import numpy as np
import pydicom
from pydicom.dataset import Dataset
from pydicom.pixel_data_handlers.util import apply_color_lut, convert_color_space
from pydicom.sequence import Sequence

ICON = 148


# The window, the rescale and the pixel range: what a file made from another drops.
WINDOW_AND_RANGE = ("WindowCenter", "WindowWidth", "RescaleIntercept", "RescaleSlope",
                    "SmallestImagePixelValue", "LargestImagePixelValue")


def drop(ds, *keywords):
    """Removes the elements of these keywords that the data set has."""
    for keyword in keywords:
        if keyword in ds:
            delattr(ds, keyword)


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
        if photometric in ("YBR_FULL", "YBR_FULL_422"):
            arr = convert_color_space(arr, "YBR_FULL", "RGB")
        if ds.BitsAllocated == 16:
            return (arr >> 8).astype(np.uint8)
        if ds.BitsAllocated == 32:
            return (arr >> 24).astype(np.uint8)
        return arr.astype(np.uint8)
    if ds.BitsAllocated > 8:
        values = arr.astype(np.float64) * float(ds.get("RescaleSlope", 1)) + float(
            ds.get("RescaleIntercept", 0))
        if "WindowCenter" in ds and "WindowWidth" in ds:
            centre = first_value(ds.WindowCenter)
            width = first_value(ds.WindowWidth)
            low = centre - width / 2
        else:
            low, width = values.min(), values.max() - values.min()
            width = width if width > 0 else 1
        grey = np.clip((values - low) / width * 255.0, 0, 255).astype(np.uint8)
    elif ds.PixelRepresentation == 1:
        grey = (arr.astype(np.int16) + 128).astype(np.uint8)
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
    drop(ds, *WINDOW_AND_RANGE)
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
    drop(ds, "WindowCenter", "WindowWidth", "SmallestImagePixelValue",
         "LargestImagePixelValue")
    ds.save_as(out_path)


def narrow(base, out_path, allocated):
    ds = pydicom.dcmread(base)
    arr = first_frame(ds).astype(np.float64)
    samples = np.rint((arr - arr.min()) / max(arr.max() - arr.min(), 1) * 255)
    drop(ds, *WINDOW_AND_RANGE, "NumberOfFrames")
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
        drop(ds, *WINDOW_AND_RANGE)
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
    drop(ds, "NumberOfFrames")
    ds.PixelData = big.tobytes()
    ds["PixelData"].VR = "OB" if rgb else ds["PixelData"].VR
    ds.file_meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(out_path)


def explicit_little(ds):
    ds.file_meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
    ds.is_little_endian = True
    ds.is_implicit_VR = False


def deflate(base, out_path):
    ds = pydicom.dcmread(base)
    ds.file_meta.TransferSyntaxUID = pydicom.uid.DeflatedExplicitVRLittleEndian
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(out_path)


def icon_palette(base, out_path):
    ds = pydicom.dcmread(base)
    icon = Dataset()
    icon.SamplesPerPixel = 1
    icon.PhotometricInterpretation = "PALETTE COLOR"
    icon.Rows = icon.Columns = 16
    icon.BitsAllocated = icon.BitsStored = 8
    icon.HighBit = 7
    icon.PixelRepresentation = 0
    entries = np.arange(256, dtype=np.uint16)
    for i, table in enumerate((entries * 257, (255 - entries) * 257, entries * 0 + 40000)):
        icon.add_new(0x00281101 + i, "US", [256, 0, 16])
        icon.add_new(0x00281201 + i, "OW", table.astype("<u2").tobytes())
    icon.PixelData = (np.arange(256, dtype=np.uint8)).tobytes()
    icon["PixelData"].VR = "OB"
    ds.IconImageSequence = Sequence([icon])
    explicit_little(ds)
    ds.save_as(out_path)


def rgb_of(ds):
    arr = first_frame(ds)
    if ds.SamplesPerPixel == 3:
        return arr.astype(np.uint8)
    grey = ((arr - arr.min()) / max(int(arr.max()) - int(arr.min()), 1) * 255).astype(np.float64)
    return np.stack([grey, 255 - grey, grey / 2], axis=-1).astype(np.uint8)


def ybr(base, out_path, kind):
    ds = pydicom.dcmread(base)
    rgb = rgb_of(ds)
    ycc = convert_color_space(rgb, "RGB", "YBR_FULL")
    if kind == "422":
        ycc = ycc[:, : ycc.shape[1] // 2 * 2]
        pairs = ycc.reshape(ycc.shape[0], -1, 2, 3)
        y = pairs[..., 0]
        cb = pairs[..., 0, 1].astype(np.uint16) + pairs[..., 1, 1]
        cr = pairs[..., 0, 2].astype(np.uint16) + pairs[..., 1, 2]
        data = np.concatenate([y, (cb // 2)[..., None], (cr // 2)[..., None]], axis=-1)
        data = data.astype(np.uint8)
        ds.PhotometricInterpretation = "YBR_FULL_422"
    else:
        data = ycc
        ds.PhotometricInterpretation = "YBR_FULL"
    ds.Rows, ds.Columns = ycc.shape[0], ycc.shape[1]
    ds.SamplesPerPixel = 3
    ds.PlanarConfiguration = 0
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    drop(ds, *WINDOW_AND_RANGE, "NumberOfFrames")
    ds.PixelData = data.tobytes()
    ds["PixelData"].VR = "OB"
    explicit_little(ds)
    ds.save_as(out_path)


def signed(base, out_path, modality, window):
    ds = pydicom.dcmread(base)
    values = first_frame(ds).astype(np.float64) * float(ds.get("RescaleSlope", 1)) + float(
        ds.get("RescaleIntercept", 0))
    samples = np.rint(values).astype("<i2")
    drop(ds, *WINDOW_AND_RANGE, "NumberOfFrames")
    ds.Modality = modality
    ds.BitsAllocated = ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 1
    ds.add_new(0x00280106, "SS", int(samples.min()))
    ds.add_new(0x00280107, "SS", int(samples.max()))
    if window:
        ds.WindowCenter, ds.WindowWidth = window
    ds.PixelData = samples.tobytes()
    ds["PixelData"].VR = "OW"
    explicit_little(ds)
    ds.save_as(out_path)


def signed8(base, out_path):
    ds = pydicom.dcmread(base)
    arr = first_frame(ds).astype(np.float64)
    samples = np.rint((arr - arr.min()) / max(arr.max() - arr.min(), 1) * 255) - 128
    drop(ds, *WINDOW_AND_RANGE, "NumberOfFrames", "RescaleSlope", "RescaleIntercept")
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 1
    ds.PixelData = samples.astype(np.int8).tobytes()
    ds["PixelData"].VR = "OB"
    explicit_little(ds)
    ds.save_as(out_path)


def rgb16(base, out_path):
    rgb_wide(base, out_path, 16, "little", 1)


def planar1(base, out_path):
    ds = pydicom.dcmread(base)
    ds.PlanarConfiguration = 1
    ds.save_as(out_path)


def allun(base, out_path):
    import io
    import struct
    from pydicom.filebase import DicomBytesIO
    from pydicom.filewriter import write_dataset, write_file_meta_info
    ds = pydicom.dcmread(base)
    implicit = DicomBytesIO()
    implicit.is_little_endian = True
    implicit.is_implicit_VR = True
    write_dataset(implicit, ds)
    raw = implicit.getvalue()
    explicit = bytearray()
    i = 0
    while i + 8 <= len(raw):
        group, element, length = struct.unpack_from("<HHI", raw, i)
        value = raw[i + 8 : i + 8 + length]
        explicit += struct.pack("<HH2sHI", group, element, b"UN", 0, length) + value
        i += 8 + length
    meta = io.BytesIO()
    ds.file_meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
    meta_file = DicomBytesIO()
    meta_file.is_little_endian = True
    meta_file.is_implicit_VR = False
    write_file_meta_info(meta_file, ds.file_meta)
    with open(out_path, "wb") as out:
        out.write(b"\0" * 128 + b"DICM" + meta_file.getvalue() + bytes(explicit))


def floatonly(base, out_path):
    ds = pydicom.dcmread(base)
    values = first_frame(ds).astype("<f4")
    del ds.PixelData
    ds.add_new(0x7FE00008, "OF", values.tobytes())
    ds.BitsAllocated = 32
    drop(ds, "BitsStored", "HighBit", "PixelRepresentation", "WindowCenter", "WindowWidth",
         "SmallestImagePixelValue", "LargestImagePixelValue")
    explicit_little(ds)
    ds.save_as(out_path)


def studyuid(base, out_path, kind, sop=None):
    ds = pydicom.dcmread(base)
    if kind == "missing":
        del ds.StudyInstanceUID
    else:
        ds.StudyInstanceUID = ""
    if sop:
        ds.SOPInstanceUID = sop
        ds.file_meta.MediaStorageSOPInstanceUID = sop
    ds.save_as(out_path)


def unsigned_grey(ds):
    """The first frame as unsigned samples from 0, with the bits their range needs."""
    arr = first_frame(ds).astype(np.int64)
    arr = arr - arr.min()
    bits = max(8, int(arr.max()).bit_length())
    return arr, bits


def encode(base, out_path, kind):
    import subprocess
    import tempfile
    from pydicom.encaps import encapsulate
    ds = pydicom.dcmread(base)
    if ds.SamplesPerPixel == 3:
        arr, bits = rgb_of(ds), 8
        magic, maxval = b"P6", 255
    else:
        arr, bits = unsigned_grey(ds)
        magic, maxval = b"P5", (1 << bits) - 1
        if kind.startswith("jxl") and bits > 8:
            maxval = 65535  # cjxl 0.7 reads other 16-bit maximums with a loss
    drop(ds, *WINDOW_AND_RANGE)
    ds.Rows, ds.Columns = arr.shape[0], arr.shape[1]
    ds.BitsAllocated = 8 if bits <= 8 else 16
    ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = 0
    if "NumberOfFrames" in ds:
        del ds.NumberOfFrames
    sample = ">u2" if ds.BitsAllocated == 16 else "u1"
    with tempfile.TemporaryDirectory() as tmp:
        pnm = os.path.join(tmp, "in.ppm" if magic == b"P6" else "in.pgm")
        with open(pnm, "wb") as out:
            out.write(magic + b"\n%d %d\n%d\n" % (arr.shape[1], arr.shape[0], maxval))
            out.write(arr.astype(sample).tobytes())
        stream = os.path.join(tmp, "out")
        if kind.startswith("htj2k"):
            stream += ".j2c"
            args = ["ojph_compress", "-i", pnm, "-o", stream]
            args += ["-qstep", "0.002"] if kind.endswith("lossy") else ["-reversible", "true"]
            syntax = "1.2.840.10008.1.2.4.203" if kind.endswith("lossy") else "1.2.840.10008.1.2.4.201"
        elif kind == "jxl-jpeg":
            # A JPEG (8 bits) recompressed by JPEG XL, which keeps the JPEG's coefficients.
            from PIL import Image
            jpeg = os.path.join(tmp, "in.jpg")
            Image.open(pnm).save(jpeg, quality=95)
            stream += ".jxl"
            args = ["cjxl", jpeg, stream, "--lossless_jpeg=1"]
            syntax = "1.2.840.10008.1.2.4.111"
        else:
            stream += ".jxl"
            args = ["cjxl", pnm, stream, "-d", "1" if kind.endswith("lossy") else "0"]
            syntax = "1.2.840.10008.1.2.4.112" if kind.endswith("lossy") else "1.2.840.10008.1.2.4.110"
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(stream, "rb") as f:
            code = f.read()
    little = "<u2" if ds.BitsAllocated == 16 else "u1"
    ds.PixelData = arr.astype(little).tobytes()
    ds["PixelData"].VR = "OW" if ds.BitsAllocated == 16 else "OB"
    explicit_little(ds)
    ds.save_as(out_path + ".ref.dcm")
    ds.PixelData = encapsulate([code])
    ds["PixelData"].VR = "OB"
    ds["PixelData"].is_undefined_length = True
    # pydicom 2.3 knows neither syntax: written as another compressed one of the same
    # length (MPEG2), whose text is then replaced in the meta header.
    stand_in = "1.2.840.10008.1.2.4.100"
    ds.file_meta.TransferSyntaxUID = stand_in
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(out_path)
    with open(out_path, "rb") as f:
        data = f.read()
    with open(out_path, "wb") as f:
        f.write(data.replace(stand_in.encode(), syntax.encode(), 1))


def rgb_wide(base, out_path, bits, order, frames):
    """The base file's first frame (RGB) FRAMES times as uncompressed RGB samples of BITS."""
    ds = pydicom.dcmread(base)
    scale = 257 if bits == 16 else 0x01010101
    data = rgb_of(ds).astype(np.uint32) * scale
    ds.Rows, ds.Columns = data.shape[0], data.shape[1]
    ds.SamplesPerPixel = 3
    ds.PhotometricInterpretation = "RGB"
    ds.PlanarConfiguration = 0
    ds.BitsAllocated = ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = 0
    if frames > 1:
        ds.NumberOfFrames = frames
    stack = np.concatenate([data] * frames)
    sample = "u2" if bits == 16 else "u4"
    if order == "big":
        ds.PixelData = stack.astype(">" + sample).tobytes()
        ds.file_meta.TransferSyntaxUID = pydicom.uid.ExplicitVRBigEndian
        ds.is_little_endian = False
        ds.is_implicit_VR = False
    else:
        ds.PixelData = stack.astype("<" + sample).tobytes()
        explicit_little(ds)
    ds["PixelData"].VR = "OW" if bits == 16 else "OB"
    ds.save_as(out_path)


def palette_bytes(base, out_path):
    palette(base, out_path, 8)
    ds = pydicom.dcmread(out_path)
    for colour in ("Red", "Green", "Blue"):
        keyword = colour + "PaletteColorLookupTableData"
        words = np.frombuffer(getattr(ds, keyword), dtype="<u2")
        setattr(ds, keyword, words.astype(np.uint8).tobytes())
    ds.save_as(out_path)


def grey_palette(base, out_path):
    ds = pydicom.dcmread(base)
    entries = np.arange(256, dtype=np.uint16)
    for i, table in enumerate((entries, entries[::-1], (entries * 3) % 256)):
        ds.add_new(0x00281101 + i, "US", [256, 0, 8])
        ds.add_new(0x00281201 + i, "OW", table.astype("<u2").tobytes())
    ds.save_as(out_path)


def tiny_slope(base, out_path, slope, window):
    ds = pydicom.dcmread(base)
    arr = first_frame(ds).astype(np.float64)
    drop(ds, *WINDOW_AND_RANGE)
    ds.RescaleSlope = "%g" % slope
    ds.RescaleIntercept = "0"
    if window:
        low, high = arr.min() * slope, arr.max() * slope
        ds.WindowCenter = "%.4g" % ((low + high) / 2)
        ds.WindowWidth = "%.4g" % (high - low)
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
    elif command == "deflate":
        deflate(sys.argv[2], sys.argv[3])
    elif command == "iconpalette":
        icon_palette(sys.argv[2], sys.argv[3])
    elif command == "ybr":
        ybr(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "signed":
        signed(sys.argv[2], sys.argv[3], sys.argv[4],
               [float(v) for v in sys.argv[5:7]] if len(sys.argv) > 6 else None)
    elif command == "signed8":
        signed8(sys.argv[2], sys.argv[3])
    elif command == "rgb16":
        rgb16(sys.argv[2], sys.argv[3])
    elif command == "planar1":
        planar1(sys.argv[2], sys.argv[3])
    elif command == "allun":
        allun(sys.argv[2], sys.argv[3])
    elif command == "studyuid":
        studyuid(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else None)
    elif command == "encode":
        encode(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "rgb32":
        rgb_wide(sys.argv[2], sys.argv[3], 32, sys.argv[4], int(sys.argv[5]))
    elif command == "palettebytes":
        palette_bytes(sys.argv[2], sys.argv[3])
    elif command == "greypalette":
        grey_palette(sys.argv[2], sys.argv[3])
    elif command == "tinyslope":
        tiny_slope(sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5:] == ["window"])
    elif command == "floatonly":
        floatonly(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown command " + command)
