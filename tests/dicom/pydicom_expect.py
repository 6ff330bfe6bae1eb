#!/usr/bin/python3
"""Prints, as one JSON object keyed by file path, the record fields that the reader must
give for each file named on the command line, computed from what pydicom (an
independent toolkit) reads, transformed the way the archive's reader transforms them.

Only for well-formed files whose header the reader parses up to the pixel data.
"""

import json
import sys

sys.path.insert(0, "/usr/lib/python3/dist-packages")

import pydicom  # noqa: E402
from pydicom.dataelem import RawDataElement  # noqa: E402

IMPLICIT = "1.2.840.10008.1.2"
EXPLICIT = "1.2.840.10008.1.2.1"
BIG = "1.2.840.10008.1.2.2"


def raw_text(ds, tag):
    """The element's value bytes as the reader keeps them (Latin-1, padding kept)."""
    if tag not in ds:
        return ""
    elem = ds.get_item(tag)
    value = elem.value if isinstance(elem, RawDataElement) else None
    if value is None:
        return ""
    if len(value) > 255:
        return ""
    return value.decode("latin-1")


def us(ds, tag, default=0):
    value = ds.get(tag)
    return int(value.value) if value is not None and value.value not in (None, b"") else default


def uid(ds, tag):
    return "".join(c for c in raw_text(ds, tag) if c != " " and ord(c) > 9)


def expect(path):
    ds = pydicom.dcmread(path, force=True, defer_size=None)
    ts = str(ds.file_meta.get("TransferSyntaxUID", "")) if hasattr(ds, "file_meta") else ""
    has_native = False
    implicit = ts == IMPLICIT or (not ts and ds.is_implicit_VR)
    pixel = ds.get_item(0x7FE00010)
    native_offset = 0
    encapsulated = False
    if isinstance(pixel, RawDataElement):
        if pixel.length == 0xFFFFFFFF:
            encapsulated = True
        else:
            native_offset = pixel.value_tell
            has_native = True

    photometric_text = raw_text(ds, 0x00280004)
    if "ROME1" in photometric_text:
        photometric = 1
    elif "ROME2" in photometric_text:
        photometric = 2
    elif "RGB" in photometric_text:
        photometric = 3
    else:
        photometric = 0
    bits_allocated = us(ds, 0x00280100)
    if photometric == 3 and bits_allocated == 16:
        bits_allocated = 8
    samples = us(ds, 0x00280002, 1) or 1

    if implicit:
        final_ts = IMPLICIT
    elif ts == BIG and has_native:
        final_ts = BIG
    else:
        final_ts = EXPLICIT

    name = raw_text(ds, 0x00100010).replace("^", ", ").strip(" ")
    pal = ds.get_item(0x00281201)
    has_palette = int(pal is not None and 0 < pal.length <= 4000)
    return {
        "Rows": us(ds, 0x00280010),
        "Columns": us(ds, 0x00280011),
        "BitsAllocated": bits_allocated,
        "BitsStored": us(ds, 0x00280101),
        "SamplesPerPixel": samples,
        "Photometric": photometric,
        "Modality": raw_text(ds, 0x00080060),
        "PatientID": raw_text(ds, 0x00100020).strip(" "),
        "PatientName": name,
        "StudyInstanceUID": uid(ds, 0x0020000D),
        "SeriesInstanceUID": uid(ds, 0x0020000E),
        "SOPInstanceUID": raw_text(ds, 0x00080018),
        "PixelDataOffset": native_offset,
        "TransferSyntaxUID": final_ts,
        "Compressed": int(ts.startswith("1.2.840.10008.1.2.4.")),
        "BigEndian": int(ts == BIG),
        "HasPalette": has_palette,
    }


def main():
    print(json.dumps({path: expect(path) for path in sys.argv[1:]}))


if __name__ == "__main__":
    main()
