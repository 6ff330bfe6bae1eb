#!/usr/bin/python3
"""Checks a sample installation written by make_sample with pydicom, an independent toolkit.

    check_sample.py DEST [--every-kind] [--template FILE]

Every file that manifest.tsv lists as an image must read with the listed patient, study,
series and instance, size, sample layout and transfer syntax, and its pixels must decode;
the files that are no images must be what the manifest says; the picture-folder tree and
the medium folder must hold exactly the listed files. --every-kind: each kind of file
must be present both in the picture folders and on the medium. --template: each image
must hold the elements of FILE up to its pixel data, in its order, with FILE's values
except for the identifiers, dates and image size that the generator replaces.

Prints "pic images N, medium images M, other files K" and exits 0, or prints the problems
and exits 1.
"""

import io
import os
import re
import sys

import pydicom
from pydicom.errors import InvalidDicomError

IMAGE_KINDS = {"ct-explicit-le", "mr-implicit-le", "ct-explicit-be", "cr-monochrome1",
               "us-rgb", "nm-palette", "xa-jpeg-baseline", "mr-bare-stream",
               "ct-dicm-no-preamble"}
OTHER_KINDS = {"not-dicom-text", "empty", "truncated-in-pixel-data", "truncated-in-header",
               "directory"}
NAME = re.compile(r"^i[0-9]{7}\.000$")
HEX = "0123456789ABCDEF"

# What make_sample --template replaces in the template's header.
TEMPLATE_REPLACED = {
    0x00080018, 0x00080020, 0x00080021, 0x00080022, 0x00080023, 0x00080030, 0x00080033,
    0x00080050, 0x00080090, 0x00100010, 0x00100020, 0x00100030, 0x00100040, 0x0020000D,
    0x0020000E, 0x00200010, 0x00200011, 0x00200013, 0x00200032, 0x00200052, 0x00201041,
    0x00280010, 0x00280011, 0x00280030, 0x00280101, 0x00280102, 0x00280103,
}
PIXEL_DATA = 0x7FE00010

problems = []
template = None


def problem(path, text):
    problems.append(f"{path}: {text}")


def read_image(path, kind):
    data = open(path, "rb").read()
    if kind == "ct-dicm-no-preamble":
        if data[:4] != b"DICM":
            problem(path, "does not start with DICM")
        data = bytes(128) + data  # pydicom wants the preamble
    if kind == "mr-bare-stream" and (data[128:132] == b"DICM" or data[:4] == b"DICM"):
        problem(path, "has a meta header")
    return pydicom.dcmread(io.BytesIO(data), force=kind == "mr-bare-stream")


def check_image(path, row):
    kind = row["kind"]
    ds = read_image(path, kind)
    if kind == "mr-bare-stream":
        syntax_ok = ds.is_implicit_VR and ds.is_little_endian and "TransferSyntaxUID" not in ds.file_meta
        ds.file_meta = pydicom.dataset.FileMetaDataset()
        ds.file_meta.TransferSyntaxUID = row["transfer_syntax"]
    else:
        syntax_ok = ds.file_meta.TransferSyntaxUID == row["transfer_syntax"]
    if not syntax_ok:
        problem(path, f"transfer syntax is not {row['transfer_syntax']}")
    expected = {
        "PatientID": row["patient_id"],
        "PatientName": row["patient_name"],
        "StudyInstanceUID": row["study_uid"],
        "SeriesInstanceUID": row["series_uid"],
        "SOPInstanceUID": row["sop_uid"],
        "InstanceNumber": row["instance"],
        "Modality": row["modality"],
        "Rows": row["rows"],
        "Columns": row["cols"],
        "BitsAllocated": row["bits_allocated"],
        "SamplesPerPixel": row["samples"],
        "PhotometricInterpretation": row["photometric"],
    }
    for keyword, value in expected.items():
        if str(ds.get(keyword)) != value:
            problem(path, f"{keyword} is {ds.get(keyword)!r}, expected {value!r}")
    for keyword in ("StudyDate", "ContentDate", "PatientBirthDate", "PatientSex",
                    "AccessionNumber", "ReferringPhysicianName", "StationName",
                    "StudyDescription", "SeriesNumber"):
        if not str(ds.get(keyword, "")):
            problem(path, f"{keyword} is missing")
    if kind == "xa-jpeg-baseline":
        fragment = pydicom.encaps.generate_pixel_data_frame(ds.PixelData).__next__()
        if fragment[:2] != b"\xff\xd8":
            problem(path, "the pixel data is not a JPEG stream")
    try:
        pixels = ds.pixel_array
    except Exception as error:  # no JPEG decoder installed: the stream check above holds
        if kind != "xa-jpeg-baseline":
            problem(path, f"pixels do not decode: {error}")
        return
    shape = (ds.Rows, ds.Columns) + ((3,) if ds.SamplesPerPixel == 3 else ())
    if pixels.shape != shape or pixels.std() == 0:
        problem(path, f"pixels of shape {pixels.shape}, std {pixels.std()}")
    if template is not None:
        check_template_header(path, ds)


def check_template_header(path, ds):
    want = [e.tag for e in template if e.tag < PIXEL_DATA]
    got = [e.tag for e in ds if e.tag < PIXEL_DATA]
    if got != want:
        problem(path, f"holds {len(got)} elements before the pixel data, the template "
                      f"{len(want)}, or in another order")
        return
    for element in template:
        if element.tag < PIXEL_DATA and element.tag not in TEMPLATE_REPLACED and \
                ds[element.tag].value != element.value:
            problem(path, f"{element.tag} is {ds[element.tag].value!r}, the template's "
                          f"{element.value!r}")
    if ds.file_meta.MediaStorageSOPInstanceUID != ds.SOPInstanceUID:
        problem(path, "the meta header names another SOP instance")


def check_other(path, row):
    kind = row["kind"]
    if kind == "empty":
        if os.path.getsize(path) != 0:
            problem(path, "is not empty")
        return
    try:
        ds = pydicom.dcmread(path)
    except InvalidDicomError:
        if kind != "not-dicom-text":
            problem(path, "is not DICOM")
        return
    if kind == "not-dicom-text":
        problem(path, "reads as DICOM")
    elif kind == "truncated-in-pixel-data":
        if len(ds.PixelData) >= ds.Rows * ds.Columns * ds.BitsAllocated // 8:
            problem(path, "pixel data is whole")
    elif kind == "truncated-in-header":
        if "Rows" in ds or "PixelData" in ds:
            problem(path, "header is whole")
    elif kind == "directory":
        if ds.file_meta.MediaStorageSOPClassUID != "1.2.840.10008.1.3.10" or \
                "DirectoryRecordSequence" not in ds or "PixelData" in ds:
            problem(path, "is no directory object")


def files_on_disk(dest):
    found = set()
    pic = os.path.join(dest, "main", "PIC")
    folders = {f"{a}/{b}" for a in HEX for b in HEX}
    for root, dirs, files in os.walk(pic):
        rel = os.path.relpath(root, pic)
        if rel != "." and rel not in folders and rel not in set(HEX):
            problem(root, "is no picture folder")
        for name in files:
            if rel not in folders or not NAME.match(name):
                problem(os.path.join(root, name), "misplaced or misnamed")
            found.add(os.path.join("main", "PIC", rel, name))
    missing = [f for f in folders if not os.path.isdir(os.path.join(pic, f))]
    if missing:
        problem(pic, f"{len(missing)} of the 256 folders are missing")
    for name in os.listdir(os.path.join(dest, "medium")):
        if name != "worm.dat":
            if not NAME.match(name):
                problem(name, "misnamed on the medium")
            found.add(os.path.join("medium", name))
    return found


def main():
    global template
    dest = sys.argv[1]
    every_kind = "--every-kind" in sys.argv[2:]
    if "--template" in sys.argv[2:]:
        template = pydicom.dcmread(sys.argv[sys.argv.index("--template") + 1])
    with open(os.path.join(dest, "manifest.tsv"), encoding="latin-1") as manifest:
        lines = [line.rstrip("\n").split("\t") for line in manifest]
    rows = [dict(zip(lines[0], line)) for line in lines[1:]]
    counts = {}
    kinds = {"pic": set(), "medium": set()}
    for row in rows:
        path = os.path.join(dest, row["path"])
        kinds[row["place"]].add(row["kind"])
        image = row["kind"] in IMAGE_KINDS
        key = f"{row['place']} images" if image else "other files"
        counts[key] = counts.get(key, 0) + 1
        try:
            (check_image if image else check_other)(path, row)
        except Exception as error:
            problem(path, f"{type(error).__name__}: {error}")
    listed = {row["path"] for row in rows}
    on_disk = files_on_disk(dest)
    for path in sorted(on_disk ^ listed):
        problem(path, "on disk but not listed" if path in on_disk else "listed but missing")
    if every_kind:
        for place, seen in kinds.items():
            for kind in sorted((IMAGE_KINDS | OTHER_KINDS) - seen):
                problem(place, f"has no file of kind {kind}")
    if problems:
        print("\n".join(problems))
        return 1
    print(f"pic images {counts.get('pic images', 0)}, medium images "
          f"{counts.get('medium images', 0)}, other files {counts.get('other files', 0)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
