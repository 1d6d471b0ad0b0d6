#!/usr/bin/env python3
"""Writes a deterministic stand-in for a Dx45 application image.

The drive vendor's images are not available here. The stand-ins have the exact
sizes of the two builds' images and the shape of an application linked for
0x08005000: a vector table whose first word is an initial stack pointer in RAM
and whose second is a Thumb reset address inside the application, followed by
reproducible pseudo-random "code". Usage: make_standin_image.py first|second OUT
"""
import struct
import sys

APP_START = 0x08005000
STACK_TOP = 0x20020000  # end of RAM
SIZES = {"first": 73344, "second": 87448}
VECTORS = 98  # core exceptions plus device interrupts


def image(build):
    size = SIZES[build]
    reset_handler = APP_START + 0x400
    words = [STACK_TOP, reset_handler | 1]
    # Exception and interrupt handlers: Thumb addresses spread over the image.
    for n in range(2, VECTORS):
        words.append((APP_START + 0x420 + 8 * n) | 1)
    body = bytearray(struct.pack("<%dI" % len(words), *words))
    marker = ("Dx45 stand-in application, %s build" % build).encode()
    body += marker
    # xorshift32, seeded per build, so each build's image is fixed.
    state = 0x2545F491 if build == "first" else 0x9E3779B9
    while len(body) < size:
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        body += struct.pack("<I", state)
    return bytes(body[:size])


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in SIZES:
        sys.exit("usage: make_standin_image.py first|second OUT")
    with open(sys.argv[2], "wb") as out:
        out.write(image(sys.argv[1]))


if __name__ == "__main__":
    main()
