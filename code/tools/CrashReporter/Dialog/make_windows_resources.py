#!/usr/bin/env python3
"""Draws the crash dialog's Windows pictures: the window icon (48, 32 and 16 pixels), the header
picture (48 pixels), both as 32-bit icons, and the busy animation (16 frames of 15 x 15 pixels,
24-bit uncompressed, 0.1 s a frame: the only kind the animation control plays besides RLE8).

Usage: make_windows_resources.py <output folder>
"""
import math
import os
import struct
import sys


def badge(size, colour):
    """A round badge with an exclamation mark, anti-aliased by 4 x 4 supersampling: BGRA rows, top first."""
    rows = []
    c = (size - 1) / 2.0
    r = size / 2.0 - 0.5
    for y in range(size):
        row = bytearray()
        for x in range(size):
            inside = mark = 0
            for sy in range(4):
                for sx in range(4):
                    px = x + (sx + 0.5) / 4 - 0.5
                    py = y + (sy + 0.5) / 4 - 0.5
                    if (px - c) ** 2 + (py - c) ** 2 <= r * r:
                        inside += 1
                        # The mark: a bar from 20 % to 62 % of the height and a dot at 72-84 %.
                        half = size * 0.07
                        if abs(px - c) <= half and (size * 0.2 <= py <= size * 0.62 or size * 0.72 <= py <= size * 0.84):
                            mark += 1
            alpha = inside * 255 // 16
            if inside == 0:
                row += bytes((0, 0, 0, 0))
                continue
            t = mark / inside
            b, g, rr = colour
            row += bytes((int(b + (255 - b) * t), int(g + (255 - g) * t), int(rr + (255 - rr) * t), alpha))
        rows.append(bytes(row))
    return rows


def icon(images):
    """An .ico file of 32-bit images (list of (size, rows))."""
    header = struct.pack("<HHH", 0, 1, len(images))
    entries = b""
    data = b""
    offset = 6 + 16 * len(images)
    for size, rows in images:
        mask_row = ((size + 31) // 32) * 4
        bmp = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, size * size * 4, 0, 0, 0, 0)
        bmp += b"".join(reversed(rows))  # bottom-up
        bmp += bytes(mask_row * size)  # the alpha channel decides; the mask lets everything through
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(bmp), offset + len(data))
        data += bmp
    return header + entries + data


def chunk(fourcc, payload):
    pad = b"\0" if len(payload) % 2 else b""
    return fourcc + struct.pack("<I", len(payload)) + payload + pad


def avi(frames, width, height, usec_per_frame):
    stride = (width * 3 + 3) & ~3
    frame_bytes = stride * height
    avih = struct.pack("<IIIIIIIIII4I", usec_per_frame, frame_bytes * 10, 0, 0x10, len(frames), 0, 1, frame_bytes,
                       width, height, 0, 0, 0, 0)
    strh = b"vids" + b"DIB " + struct.pack("<IHHIIIIIIIIhhhh", 0, 0, 0, 0, 1, 1000000 // usec_per_frame, 0,
                                           len(frames), frame_bytes, 0xFFFFFFFF, 0, 0, 0, width, height)
    strf = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, frame_bytes, 0, 0, 0, 0)
    hdrl = b"LIST" + struct.pack("<I", 4 + len(chunk(b"avih", avih)) + 8 + 4 + len(chunk(b"strh", strh)) + len(chunk(b"strf", strf)))
    hdrl += b"hdrl" + chunk(b"avih", avih)
    strl = b"strl" + chunk(b"strh", strh) + chunk(b"strf", strf)
    hdrl += b"LIST" + struct.pack("<I", len(strl)) + strl
    movi = b"movi"
    index = b""
    for rows in frames:
        data = b"".join(row + bytes(stride - len(row)) for row in reversed(rows))
        index += b"00db" + struct.pack("<III", 0x10, len(movi), len(data))
        movi += chunk(b"00db", data)
    body = b"AVI " + hdrl + b"LIST" + struct.pack("<I", len(movi)) + movi + chunk(b"idx1", index)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def busy_frames(count, size):
    """Eight dots on a ring; the bright one goes round once every eight frames, its trail fading."""
    background = (240, 240, 240)  # BGR; the first pixel is the colour the control leaves transparent
    frames = []
    c = (size - 1) / 2.0
    for f in range(count):
        rows = []
        for y in range(size):
            row = bytearray()
            for x in range(size):
                colour = background
                for dot in range(8):
                    angle = dot * math.pi / 4
                    dx, dy = c + 5 * math.sin(angle), c - 5 * math.cos(angle)
                    if (x - dx) ** 2 + (y - dy) ** 2 <= 2.3:
                        age = (f - dot) % 8
                        level = 60 + age * 22
                        colour = (level, level, level)
                row += bytes(colour)
            rows.append(bytes(row))
        frames.append(rows)
    return frames


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    window_blue = (200, 110, 30)  # BGR
    header_red = (40, 60, 200)
    files = {
        "window-icon.ico": icon([(s, badge(s, window_blue)) for s in (48, 32, 16)]),
        "header-picture.ico": icon([(48, badge(48, header_red))]),
        "busy.avi": avi(busy_frames(16, 15), 15, 15, 100000),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
