#!/usr/bin/python3
"""Decodes every image of an .ICO file with Pillow and writes each one's
RGBA pixels to <out>/<offset>.rgba, the offset being that of its image
block in the file (Pillow keeps the entries in an order of its own)."""
import os
import sys

from PIL import Image


def main(ico, out):
    image = Image.open(ico)
    for index, entry in enumerate(image.ico.entry):
        frame = image.ico.frame(index).convert("RGBA")
        # A dict up to Pillow 10, a named tuple since.
        offset = entry.offset if hasattr(entry, "offset") else entry["offset"]
        with open(os.path.join(out, "%d.rgba" % offset), "wb") as f:
            f.write(frame.tobytes())


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
