#!/usr/bin/python3
"""Generates data/pool.dat, the reader's data dictionary, from the public DICOM data
dictionary that Debian's python3-pydicom package installs (pydicom/_dicom_dict.py).

    /usr/bin/python3 tools/make_pool_dat.py [output]      (default: data/pool.dat)

Line format read by the dictionary loader: group, element, VR key and the description in
double quotes, separated by single blanks:

    0x0010 0x0010 VR_PN "Patient's Name"

Group and element are written as "0x" hexadecimal. The loader adds no entry for a line
whose first token (the text before the first blank) is longer than 8 characters, so the
first line of the file, which names this generator and its source, starts with a token of
ten "#" characters and is passed over.

Contents:
- every tag of pydicom's standard dictionary (groups 0000 command, 0002 meta header,
  0004 directory and all others), with the description cut to 63 characters (the loader
  gives an empty description to one of 64 characters or more) and double quotes dropped;
- the repeating groups 50xx (curves), 60xx (overlays) and 7Fxx expanded over their 16
  even groups, and (0020,31xx) and (0028,04x0)...(0028,08x8) over their ranges; the
  retired ACR-NEMA ranges (1000,xxxN) and (1010,xxxx) are left out;
- the group length (gggg,0000) as UL for every group that the dictionary uses;
- the item tags (FFFE,E000), (FFFE,E00D) and (FFFE,E0DD) with the VR key VR_NONE (items
  carry no VR; the parser never treats that key specially).

VR choices for tags whose VR depends on the context (the parser reads an implicit-VR
stream by the dictionary's VR; in explicit VR the stream's VR is used):
- "US or SS" -> US. Both read a 2-byte value the same way (as 0 to 65535); the 6- and
  8-byte palette descriptors are dropped under either.
- "OB or OW" (pixel data, overlay and curve data, waveform data) -> OW: dropped like OB,
  and large values are passed over before the VR matters.
- "US or SS or OW" (0028,1200) and "US or OW" (0028,3006) -> OW: lookup table data is
  dropped.
- Palette colour lookup table data (0028,1201), (0028,1202), (0028,1203) -> SS (the
  standard says OW): under SS the parser fills the red, green and blue palette tables and
  marks the record as having a palette, which the icon rendering of palette colour images
  needs. The retired large palette data (0028,1211)...(0028,1213) stay OW, which fills
  the tables without that mark.
"""

import os
import sys

sys.path.insert(0, "/usr/lib/python3/dist-packages")

import pydicom  # noqa: E402
from pydicom._dicom_dict import DicomDictionary, RepeatersDictionary  # noqa: E402

SOURCE = "/usr/lib/python3/dist-packages/pydicom/_dicom_dict.py"

VR_CHOICES = {
    "US or SS": "US",
    "OB or OW": "OW",
    "US or SS or OW": "OW",
    "US or OW": "OW",
}
PALETTE_DATA_AS_SS = {0x00281201, 0x00281202, 0x00281203}


def vr_key(tag, vr):
    if tag in PALETTE_DATA_AS_SS:
        vr = "SS"
    vr = VR_CHOICES.get(vr, vr)
    if " " in vr:
        raise SystemExit("no VR choice for %08X: %s" % (tag, vr))
    return "VR_" + vr


def description(name):
    return name.replace('"', "")[:63]


def expand_repeater(mask):
    """All tags that a mask such as '60xx0010' or '002804x0' stands for."""
    group_mask, element_mask = mask[:4], mask[4:]
    if group_mask in ("1000", "1010"):
        return []  # retired ACR-NEMA ranges

    def values(part, even_groups):
        count = part.count("x")
        if count == 0:
            return [int(part, 16)]
        out = []
        for n in range(16**count):
            digits = ("%0*X" % (count, n))
            text, k = "", 0
            for ch in part:
                if ch == "x":
                    text += digits[k]
                    k += 1
                else:
                    text += ch
            value = int(text, 16)
            if even_groups and value % 2:
                continue
            if even_groups and (value & 0xFF) > 0x1E:
                continue
            out.append(value)
        return out

    return [
        (g << 16) | e
        for g in values(group_mask, even_groups=True)
        for e in values(element_mask, even_groups=False)
    ]


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "data", "pool.dat")
    entries = {}
    for tag, (vr, _vm, name, _retired, _keyword) in DicomDictionary.items():
        entries[tag] = (vr_key(tag, vr), description(name))
    for mask, (vr, _vm, name, _retired, _keyword) in RepeatersDictionary.items():
        for tag in expand_repeater(mask):
            if tag not in entries:
                entries[tag] = (vr_key(tag, vr), description(name))
    for group in sorted({tag >> 16 for tag in entries}):
        if group != 0xFFFE and (group << 16) not in entries:
            entries[group << 16] = ("VR_UL", "Group Length")
    for tag in (0xFFFEE000, 0xFFFEE00D, 0xFFFEE0DD):
        entries[tag] = ("VR_NONE", description(DicomDictionary[tag][2]))

    with open(out_path, "w", newline="\n", encoding="ascii") as out:
        out.write("########## pool.dat: generated by tools/make_pool_dat.py from %s "
                  "(pydicom %s); do not edit\n" % (SOURCE, pydicom.__version__))
        for tag in sorted(entries):
            vr, desc = entries[tag]
            out.write('0x%04X 0x%04X %s "%s"\n' % (tag >> 16, tag & 0xFFFF, vr, desc))


if __name__ == "__main__":
    main()
