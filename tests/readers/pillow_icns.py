#!/usr/bin/python3
"""Decodes every image of an .icns file with Pillow and writes each one's
RGBA pixels to <out>/<pixels>-<scale>.rgba (a 16 px image at 2x is 32-2)."""
import os
import sys

from PIL import Image


def main(icns, out):
    image = Image.open(icns)
    for width, height, scale in image.icns.itersizes():
        frame = image.icns.getimage((width, height, scale)).convert("RGBA")
        with open(os.path.join(out, "%d-%d.rgba" % (width * scale, scale)), "wb") as f:
            f.write(frame.tobytes())


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
