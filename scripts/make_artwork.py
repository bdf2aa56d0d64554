#!/usr/bin/python3
"""Draws the program's pictures into src/resources: the picture of the
"Create all icons" button (a blue disc with a dark rim and two arrow heads
cut out of it, on white, which the program shows transparent) and the
application icon at 48, 32, 24 and 16 pixels (24-bit colour), at 64, 128,
256 and 512 pixels with transparent corners, and as an SVG drawing.

Run it again only to change the artwork; its output is committed."""
import os
from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "src", "resources")
SCALE = 8  # draw large, then reduce: smooth edges


def disc_with_arrows(size, transparent_white):
    big = size * SCALE
    image = Image.new("RGB", (big, big), "white")
    draw = ImageDraw.Draw(image)
    margin = big * 0.04
    draw.ellipse([margin, margin, big - margin, big - margin], fill=(16, 40, 120))
    rim = big * 0.10
    draw.ellipse([rim, rim, big - rim, big - rim], fill=(40, 110, 230))
    # Two arrow heads pointing right, cut out in white.
    for left in (0.26, 0.50):
        x0, x1 = big * left, big * (left + 0.24)
        draw.polygon([(x0, big * 0.28), (x1, big * 0.5), (x0, big * 0.72), (x0 + big * 0.08, big * 0.5)],
                     fill="white")
    image = image.resize((size, size), Image.LANCZOS)
    if not transparent_white:
        return image
    rgba = image.convert("RGBA")
    pixels = rgba.load()
    for y in range(size):
        for x in range(size):
            r, g, b, _ = pixels[x, y]
            if r > 235 and g > 235 and b > 235:
                pixels[x, y] = (255, 255, 255, 0)
    return rgba


SVG = """<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 100 100">
  <circle cx="50" cy="50" r="46" fill="#102878"/>
  <circle cx="50" cy="50" r="40" fill="#286ee6"/>
  <polygon points="26,28 50,50 26,72 34,50" fill="#ffffff"/>
  <polygon points="50,28 74,50 50,72 58,50" fill="#ffffff"/>
</svg>
"""


def with_transparent_corners(size):
    image = disc_with_arrows(size, False).convert("RGBA")
    mask = Image.new("L", (size * SCALE, size * SCALE), 0)
    margin = size * SCALE * 0.04
    ImageDraw.Draw(mask).ellipse([margin, margin, size * SCALE - margin, size * SCALE - margin], fill=255)
    image.putalpha(mask.resize((size, size), Image.LANCZOS))
    return image


def main():
    os.makedirs(OUT, exist_ok=True)
    disc_with_arrows(48, True).save(os.path.join(OUT, "create.png"))
    for size in (48, 32, 24, 16):
        disc_with_arrows(size, False).save(os.path.join(OUT, "pixvane-%d.png" % size))
    for size in (64, 128, 256, 512):
        with_transparent_corners(size).save(os.path.join(OUT, "pixvane-%d.png" % size))
    with open(os.path.join(OUT, "pixvane.svg"), "w") as f:
        f.write(SVG)


if __name__ == "__main__":
    main()
