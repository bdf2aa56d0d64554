#!/usr/bin/python3
"""Loads an icon file with gdk-pixbuf, as GNOME and GTK programs show it,
and writes the picture it gives as RGBA to <out> ("<width> <height>" on
standard output)."""
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402


def main(icon, out):
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(icon)
    if not pixbuf.get_has_alpha():
        pixbuf = pixbuf.add_alpha(False, 0, 0, 0)
    width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    data = pixbuf.get_pixels()
    with open(out, "wb") as f:
        for y in range(height):
            f.write(data[y * stride:y * stride + 4 * width])
    print(width, height)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
